#include "platform/flags/flags.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "platform/base/duration.h"
#include "platform/base/strings.h"

namespace platform::flags {

enum class Kind { kText, kTextList, kBool, kInt, kDuration, kAction };

struct FlagSet::Flag {
  Kind kind;
  std::string name;
  std::string help;
  bool hidden = false;
  char short_name = 0;
  std::string text_default;
  std::vector<std::string> list_default;
  bool bool_default = false;
  int64_t int_default = 0;
  std::chrono::milliseconds duration_default{0};
  std::string* text = nullptr;
  std::vector<std::string>* list = nullptr;
  // Whether Parse has met a repeatable flag yet: its first value replaces
  // the default, the later ones are added.
  bool given = false;
  bool* boolean = nullptr;
  int64_t* integer = nullptr;
  std::chrono::milliseconds* duration = nullptr;
  Validator validator;
  Action action;
};

namespace {

// Decimal with an optional sign; false on anything else or on overflow.
bool ParseInt64(const std::string& s, int64_t* out, bool* overflow) {
  *overflow = false;
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    *overflow = true;
    return false;
  }
  *out = v;
  return true;
}

std::string BaseName(const char* path) {
  std::string p = path ? path : "";
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Plain text as roff input. Every hyphen becomes a minus sign, so that flags
// and paths render (and copy) as the ASCII characters typed; a line that
// would begin with a control character is made literal.
std::string Roff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// Paragraphs separated by a blank line, each started with .PP.
std::string RoffParagraphs(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find("\n\n");
    std::string_view paragraph = text.substr(0, end);
    while (!paragraph.empty() && paragraph.back() == '\n') paragraph.remove_suffix(1);
    if (!paragraph.empty()) out += ".PP\n" + Roff(paragraph) + "\n";
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string program)
    : program_(std::move(program)), out_(&std::cerr), man_out_(&std::cout) {
  AddAction("help", "Show context-sensitive help (also try --help-long and --help-man).",
            [this](std::ostream& out) { out << Usage(); });
  flags_.back()->short_name = 'h';
  AddAction("help-long", "Generate long help.", [this](std::ostream& out) { out << LongUsage(); });
  Hide("help-long");
  AddAction("help-man", "Generate a man page.", [this](std::ostream&) { *man_out_ << ManPage(); });
  Hide("help-man");
}

FlagSet::~FlagSet() = default;

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

void FlagSet::Define(std::unique_ptr<Flag> flag) {
  if (Find(flag->name) != nullptr && definition_error_.empty())
    definition_error_ = "flag '" + flag->name + "' already defined";
  flags_.push_back(std::move(flag));
}

void FlagSet::String(std::string name, std::string help, std::string def, std::string* target,
                     Validator validator) {
  auto f = std::make_unique<Flag>();
  f->kind = Kind::kText;
  f->name = std::move(name);
  f->help = std::move(help);
  f->text_default = std::move(def);
  f->text = target;
  f->validator = std::move(validator);
  *target = f->text_default;
  Define(std::move(f));
}

void FlagSet::Strings(std::string name, std::string help, std::vector<std::string> def,
                      std::vector<std::string>* target, Validator validator) {
  auto f = std::make_unique<Flag>();
  f->kind = Kind::kTextList;
  f->name = std::move(name);
  f->help = std::move(help);
  // Shown as a text flag's default: one value quoted, none as VALUE.
  if (!def.empty()) f->text_default = def.front();
  f->list_default = std::move(def);
  f->list = target;
  f->validator = std::move(validator);
  *target = f->list_default;
  Define(std::move(f));
}

void FlagSet::Bool(std::string name, std::string help, bool def, bool* target) {
  auto f = std::make_unique<Flag>();
  f->kind = Kind::kBool;
  f->name = std::move(name);
  f->help = std::move(help);
  f->bool_default = def;
  f->boolean = target;
  *target = def;
  Define(std::move(f));
}

void FlagSet::Int(std::string name, std::string help, int64_t def, int64_t* target) {
  auto f = std::make_unique<Flag>();
  f->kind = Kind::kInt;
  f->name = std::move(name);
  f->help = std::move(help);
  f->int_default = def;
  f->integer = target;
  *target = def;
  Define(std::move(f));
}

void FlagSet::Duration(std::string name, std::string help, std::chrono::milliseconds def,
                       std::chrono::milliseconds* target) {
  auto f = std::make_unique<Flag>();
  f->kind = Kind::kDuration;
  f->name = std::move(name);
  f->help = std::move(help);
  f->duration_default = def;
  f->duration = target;
  *target = def;
  Define(std::move(f));
}

void FlagSet::AddAction(std::string name, std::string help, Action action) {
  auto f = std::make_unique<Flag>();
  f->kind = Kind::kAction;
  f->name = std::move(name);
  f->help = std::move(help);
  f->action = std::move(action);
  Define(std::move(f));
}

void FlagSet::Hide(std::string_view name) {
  if (Flag* f = Find(name)) f->hidden = true;
}

void FlagSet::SetAbout(std::string summary, std::string description) {
  summary_ = std::move(summary);
  description_ = std::move(description);
}

void FlagSet::AddHelpSection(HelpSection section) { sections_.push_back(std::move(section)); }

void FlagSet::SetOutput(std::ostream* out) {
  out_ = out;
  man_out_ = out;
}

platform::Result<FlagSet::Arg> FlagSet::Resolve(const std::string& arg) {
  if (arg[1] != '-') {
    if (arg != "-h") return platform::Error("unknown short flag '" + arg + "'");
    Arg help;
    help.flag = Find("help");
    return help;
  }
  Arg a;
  std::string_view body = std::string_view(arg).substr(2);
  size_t eq = body.find('=');
  if (eq != std::string_view::npos) {
    a.value = std::string(body.substr(eq + 1));
    a.has_value = true;
    body = body.substr(0, eq);
  }
  const std::string name(body);
  a.flag = Find(name);
  if (a.flag == nullptr && name.rfind("no-", 0) == 0) {
    Flag* positive = Find(std::string_view(name).substr(3));
    if (positive != nullptr && positive->kind == Kind::kBool) {
      a.flag = positive;
      a.negated = true;
    }
  }
  if (a.flag == nullptr) return platform::Error("unknown long flag '--" + name + "'");
  return a;
}

platform::Error FlagSet::Store(Flag& flag, const std::string& value) {
  if (flag.kind == Kind::kText || flag.kind == Kind::kTextList) {
    if (flag.validator) {
      if (platform::Error e = flag.validator(value); !e.ok()) return e;
    }
    if (flag.kind == Kind::kText) {
      *flag.text = value;
    } else {
      if (!flag.given) flag.list->clear();
      flag.given = true;
      flag.list->push_back(value);
    }
  } else if (flag.kind == Kind::kDuration) {
    auto d = platform::ParseDuration(value);
    if (!d.ok())
      return platform::Error("invalid value " + platform::Quote(value) + " for flag --" + flag.name + ": " +
                             d.error().message());
    *flag.duration = *d;
  } else {
    int64_t v = 0;
    bool overflow = false;
    if (!ParseInt64(value, &v, &overflow))
      return platform::Error("invalid value " + platform::Quote(value) + " for flag --" + flag.name +
                             (overflow ? ": out of range" : ": not an integer"));
    *flag.integer = v;
  }
  return platform::Error();
}

platform::Result<Outcome> FlagSet::Parse(const std::vector<std::string>& args) {
  if (!definition_error_.empty()) return platform::Error(definition_error_);
  for (auto& f : flags_) f->given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return platform::Error("unexpected argument " + args[i + 1]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return platform::Error("unexpected argument " + arg);
    auto resolved = Resolve(arg);
    if (!resolved.ok()) return resolved.error();
    Arg& a = *resolved;
    Flag* flag = a.flag;
    if (flag->kind == Kind::kBool || flag->kind == Kind::kAction) {
      if (a.has_value) return platform::Error("unexpected " + a.value);
      if (flag->kind == Kind::kBool) {
        *flag->boolean = !a.negated;
        continue;
      }
      flag->action(*out_);
      out_->flush();
      man_out_->flush();
      return Outcome::kExit;
    }
    if (!a.has_value) {
      if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
        return platform::Error("expected argument for flag '--" + flag->name + "'");
      a.value = args[++i];
    }
    if (platform::Error e = Store(*flag, a.value); !e.ok()) return e;
  }
  return Outcome::kRun;
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = Parse(args);
  if (!result.ok()) {
    std::cerr << BaseName(argc > 0 ? argv[0] : program_.c_str()) << ": error: "
              << result.error().message() << ", try --help" << std::endl;
    std::exit(1);
  }
  if (*result == Outcome::kExit) {
    std::cerr.flush();
    std::cout.flush();
    std::exit(0);
  }
}

std::string FlagSet::Synopsis(const Flag& f) {
  switch (f.kind) {
    case Kind::kAction: return "--" + f.name;
    case Kind::kBool: return "--[no-]" + f.name;
    case Kind::kText:
    case Kind::kTextList:
      return "--" + f.name + "=" + (f.text_default.empty() ? std::string("VALUE") : platform::Quote(f.text_default));
    case Kind::kInt: return "--" + f.name + "=" + std::to_string(f.int_default);
    case Kind::kDuration: return "--" + f.name + "=" + platform::FormatDuration(f.duration_default);
  }
  return "--" + f.name;
}

std::string FlagSet::HelpWithDefault(const Flag& f) {
  if (f.kind != Kind::kBool) return f.help;
  return f.help + (f.bool_default ? " (default: true)" : " (default: false)");
}

std::string FlagSet::Usage() const {
  std::ostringstream out;
  out << "usage: " << program_ << " [<flags>]\n\nFlags:\n";
  for (const auto& f : flags_) {
    if (f->hidden) continue;
    out << (f->short_name ? std::string("  -") + f->short_name + ", " : std::string(6, ' '))
        << Synopsis(*f) << "\n          " << HelpWithDefault(*f) << "\n";
  }
  return out.str();
}

std::string FlagSet::LongUsage() const {
  std::string out = Usage();
  for (const HelpSection& section : sections_) {
    out += "\n" + section.title + ":\n";
    if (!section.text.empty()) out += "  " + section.text + "\n";
    for (const auto& [term, meaning] : section.entries) out += "  " + term + "\n          " + meaning + "\n";
  }
  return out;
}

std::string FlagSet::ManPage() const {
  const std::string title = platform::AsciiUpper(program_);
  std::string out = ".TH " + Roff(title) + " 1 \"\" \"" + Roff(program_) + "\" \"User Commands\"\n";
  // Flags, paths and connection strings must not be split by hyphenation or
  // stretched by justification.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + Roff(program_) + (summary_.empty() ? "" : " \\- " + Roff(summary_)) + "\n";
  out += ".SH SYNOPSIS\n.B " + Roff(program_) + "\n[\\fIflags\\fR]\n";
  if (!description_.empty()) out += ".SH DESCRIPTION\n" + RoffParagraphs(description_);
  out += ".SH OPTIONS\n";
  for (const auto& f : flags_) {
    if (f->hidden) continue;
    out += ".TP\n";
    if (f->short_name) out += "\\fB\\-" + std::string(1, f->short_name) + "\\fR, ";
    // The flag name in bold and its default in italics, as the usage shows them.
    const std::string synopsis = Synopsis(*f);
    const size_t eq = synopsis.find('=');
    out += "\\fB" + Roff(synopsis.substr(0, eq)) + "\\fR";
    if (eq != std::string::npos) out += "=\\fI" + Roff(synopsis.substr(eq + 1)) + "\\fR";
    // Appended piece by piece: g++ 12 takes "\n" + a temporary here for an
    // overlapping copy (-Wrestrict).
    out += '\n';
    out += Roff(HelpWithDefault(*f));
    out += '\n';
  }
  for (const HelpSection& section : sections_) {
    const std::string heading = platform::AsciiUpper(section.title);
    out += ".SH \"" + Roff(heading) + "\"\n";
    if (!section.text.empty()) out += RoffParagraphs(section.text);
    for (const auto& [term, meaning] : section.entries)
      out += ".TP\n\\fB" + Roff(term) + "\\fR\n" + Roff(meaning) + "\n";
  }
  return out;
}

}  // namespace platform::flags
