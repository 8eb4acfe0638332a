#!/usr/bin/env bash
# Reports the longest functions of the exporter's and the platform's own
# sources (tests aside): how many are over 60 and over 80 lines, and the
# longest of them, longest first. A function's length runs from the first
# line of its signature to its closing brace, both counted; a lambda or a
# local class is part of the function that holds it.
#   bash scripts/function-lengths.sh [--top N] [--fail-over LINES] [DIR...]
# DIRs (or files) default to tarnix_exporter and platform. --fail-over makes it exit 1
# when a function is longer than LINES; without it, it only reports.
#
# It reads the sources with a brace matcher rather than a compiler: comments,
# string and character literals (raw strings included) and preprocessor lines
# are blanked first, and a brace opens a function when what precedes it at
# namespace or class scope is a signature (ends in `)`, a qualifier or a
# trailing return type), not a type, a namespace or an initializer. That
# takes a second for the whole tree, where a compiler-based count takes
# minutes, and needs nothing but python3.
set -euo pipefail
cd "$(dirname "$0")/.."

top=15
fail_over=""
dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --top) top="$2"; shift 2 ;;
    --fail-over) fail_over="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "usage: bash scripts/function-lengths.sh [--top N] [--fail-over LINES] [DIR...]" >&2; exit 2 ;;
    *) dirs+=("$1"); shift ;;
  esac
done
[ ${#dirs[@]} -gt 0 ] || dirs=(tarnix_exporter platform)

exec python3 - "$top" "${fail_over:-0}" "${dirs[@]}" <<'PY'
import os
import re
import sys

top, fail_over, dirs = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]


def blank(text):
    """Comments, literals and preprocessor lines become spaces; newlines stay,
    so that offsets still give line numbers."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            # A directive, with its continuation lines.
            j = i
            while j < n and text[j] != '\n':
                if text[j] == '\\' and j + 1 < n and text[j + 1] == '\n':
                    j += 2
                    continue
                j += 1
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
            continue
        if c == '\n':
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
            continue
        if text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ \n]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            end = text.find(')' + raw.group(1) + '"', i + raw.end())
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j]))
            i = j
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A digit separator (1'000) is not a character literal.
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * (j - i - 2) + c if j - i >= 2 else c)
            i = j
            continue
        out.append(c)
        i += 1
    return ''.join(out)


SCOPE = re.compile(r'\b(namespace|extern)\b')
TYPE = re.compile(r'^(?:template\s*<.*>\s*)?(?:typedef\s+)?(?:class|struct|union|enum)\b', re.S)
ACCESS = re.compile(r'\b(public|private|protected)\s*:(?!:)')
QUALIFIED_END = re.compile(
    r'(\)|\bconst|\bnoexcept|\boverride|\bfinal|\bmutable|\bvolatile|&|&&|\btry)\s*$'
    r'|->\s*[\w:<>,\s*&\[\]]+$')


def top_level(header):
    """The header with everything inside parentheses and after `operator`
    taken out, so that default arguments and operator= do not look like an
    initializer."""
    header = re.sub(r'\boperator\s*(\(\)|[^\s(]+)', 'operator_', header)
    out, depth = [], 0
    for ch in header:
        if ch == '(':
            depth += 1
        elif ch == ')':
            depth = max(depth - 1, 0)
        elif depth == 0:
            out.append(ch)
    return ''.join(out)


def classify(header):
    h = header.strip()
    if not h:
        return 'block'
    if SCOPE.search(h) and '(' not in h:
        return 'scope'
    if TYPE.match(h) and not h.endswith(')'):
        return 'scope'
    if '=' in top_level(h).replace('==', '').replace('!=', '').replace('<=', '').replace('>=', ''):
        return 'init'
    if QUALIFIED_END.search(h) and '(' in h:
        return 'function'
    if re.search(r'[\w>\]]$', h):
        return 'init'  # a braced initializer: a member's in a constructor's list, a variable's
    return 'block'


def name_of(header):
    h = re.sub(r'\s+', ' ', header.strip())
    h = re.sub(r'^template ?<[^{;]*?> ?(?=[\w:~])', '', h)
    m = re.search(r'((?:[\w~]+(?:<[^()]*>)?::)*(?:operator ?(?:\(\)|[^ (]+)|[~\w]+)) ?\(', h)
    return m.group(1) if m else h[:60]


def functions(path):
    text = blank(open(path, encoding='utf-8', errors='replace').read())
    line_of = []
    line = 1
    for ch in text:
        line_of.append(line)
        if ch == '\n':
            line += 1
    stack = []  # (kind, header text, header start offset, open offset)
    header, header_start = [], None
    inside_function = 0
    for i, ch in enumerate(text):
        if inside_function:
            if ch == '{':
                stack.append(('nested', None, None, i))
            elif ch == '}':
                kind, h, start, opened = stack.pop()
                if kind == 'function':
                    inside_function = 0
                    yield name_of(h), line_of[start], line_of[i]
                    header, header_start = [], None
            continue
        if ch == '{':
            h = ''.join(header)
            kind = classify(h)
            if kind == 'function':
                stack.append((kind, h, header_start, i))
                inside_function = 1
            else:
                stack.append((kind, h, header_start, i))
                if kind != 'init':
                    header, header_start = [], None
            continue
        if ch == '}':
            if stack:
                kind, h, start, _ = stack.pop()
                if kind == 'init':
                    header, header_start = list(h) + ['{}'], start
                    continue
            header, header_start = [], None
            continue
        if ch == ';':
            header, header_start = [], None
            continue
        if not ch.isspace() and header_start is None:
            header_start = i
        header.append(ch)
        if ch == ':' and ACCESS.search(''.join(header[-12:])):
            header, header_start = [], None


found = []
def sources(d):
    if os.path.isfile(d):
        yield d
    for root, subdirs, files in os.walk(d):
        subdirs.sort()
        for f in sorted(files):
            if f.endswith(('.cc', '.h', '.cpp', '.hpp')) and not re.search(r'_test\.|_bench\.', f):
                yield os.path.join(root, f)


for d in dirs:
    for path in sources(d):
        for name, first, last in functions(path):
            found.append((last - first + 1, path, first, name))

found.sort(key=lambda x: (-x[0], x[1], x[2]))
over60 = sum(1 for f in found if f[0] > 60)
over80 = sum(1 for f in found if f[0] > 80)
print(f'{len(found)} functions in {", ".join(dirs)}: {over60} over 60 lines, {over80} over 80 lines')
for length, path, first, name in found[:top]:
    print(f'{length:5d}  {path}:{first}  {name}')
if fail_over and found and found[0][0] > fail_over:
    print(f'function-lengths: {sum(1 for f in found if f[0] > fail_over)} function(s) over {fail_over} lines; '
          'split them into named steps', file=sys.stderr)
    sys.exit(1)
PY
