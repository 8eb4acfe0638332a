#include "platform/sql/read_only.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "platform/base/strings.h"

namespace platform::sql {

namespace {

using platform::Error;

bool IsWordChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

template <size_t kN>
bool IsOneOf(const std::string_view (&words)[kN], std::string_view word) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// The first words a statement may begin with: each only reads.
constexpr std::string_view kLeadingWords[] = {"SELECT", "SHOW", "WITH", "DESCRIBE", "EXPLAIN"};

// Words that write, lock or reach outside the statement's result, refused
// anywhere in a statement that is not a SHOW: WITH ... UPDATE and EXPLAIN
// ANALYZE DELETE run their writes, SELECT ... INTO OUTFILE writes a file,
// FOR UPDATE and LOCK IN SHARE MODE hold locks on a busy node.
constexpr std::string_view kRefusedWords[] = {
    "INSERT", "UPDATE", "DELETE", "REPLACE", "TRUNCATE", "CREATE", "DROP", "ALTER", "RENAME",
    "GRANT",  "REVOKE", "LOAD",   "CALL",    "INTO",     "LOCK",   "HANDLER", "UNLOCK"};
// Of those, the ones that are also names of functions that only read:
// REPLACE(s, a, b), TRUNCATE(x, d).
constexpr std::string_view kFunctionWords[] = {"REPLACE", "TRUNCATE"};

// Functions that change a sequence or take a named lock, refused wherever
// they appear (in a SHOW too: SHOW ... WHERE evaluates them), also after a
// dot (seq.NEXTVAL) and as a quoted name that is called. LASTVAL and CURRVAL
// only read, but no statement this check is for has a reason to touch a
// sequence.
constexpr std::string_view kRefusedFunctions[] = {
    "NEXTVAL",       "SETVAL",         "LASTVAL",           "CURRVAL",
    "GET_LOCK",      "RELEASE_LOCK",   "RELEASE_ALL_LOCKS", "SERVICE_GET_READ_LOCKS",
    "SERVICE_GET_WRITE_LOCKS", "SERVICE_RELEASE_LOCKS"};

bool IsRefusedFunction(std::string_view upper) { return IsOneOf(kRefusedFunctions, upper); }

// What follows "NEXT" or "PREVIOUS" in NEXT VALUE FOR seq and PREVIOUS VALUE
// FOR seq, the other spellings of NEXTVAL and LASTVAL.
constexpr std::string_view kSequenceValue = "VALUE";

// Where a line comment ends (after its newline), from `i` at its start.
size_t EndOfLine(std::string_view sql, size_t i) {
  const size_t nl = sql.find('\n', i);
  return nl == std::string_view::npos ? sql.size() : nl + 1;
}

bool StartsLineComment(std::string_view sql, size_t i) {
  return sql[i] == '#' || (sql[i] == '-' && i + 1 < sql.size() && sql[i + 1] == '-' &&
                           (i + 2 == sql.size() || IsBlank(sql[i + 2])));
}

bool IsExecutableComment(std::string_view sql, size_t i) {
  return sql.substr(i, 3) == "/*!" || sql.substr(i, 4) == "/*M!" || sql.substr(i, 4) == "/*+M";
}

// The first character from `k` on that is neither blank nor in a /* */
// comment; '\0' when none is.
char NextChar(std::string_view sql, size_t k) {
  while (k < sql.size()) {
    if (IsBlank(sql[k])) {
      ++k;
    } else if (sql.substr(k, 2) == "/*") {
      const size_t close = sql.find("*/", k + 2);
      k = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      return sql[k];
    }
  }
  return '\0';
}

// Where the quoted text that opens at `i` closes (its closing quote), or npos.
// A backslash escapes in '' and "", and a doubled quote stands for itself.
size_t ClosingQuote(std::string_view sql, size_t i) {
  const char quote = sql[i];
  size_t j = i + 1;
  while (j < sql.size()) {
    if (sql[j] == '\\' && quote != '`') {
      j += 2;
    } else if (sql[j] == quote && j + 1 < sql.size() && sql[j + 1] == quote) {
      j += 2;
    } else if (sql[j] == quote) {
      return j;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// One pass over a statement's tokens, left to right.
class StatementChecker {
 public:
  explicit StatementChecker(std::string_view sql) : sql_(sql), statement_end_(sql.size()) {}

  Error Run() {
    while (true) {
      if (Error e = SkipBlanksAndComments(); !e.ok()) return e;
      if (i_ >= sql_.size()) break;
      if (after_semicolon_) return Error("holds more than one statement");
      if (Error e = Token(); !e.ok()) return e;
    }
    if (first_.empty()) return Error("is empty");
    while (statement_end_ > 0 && IsBlank(sql_[statement_end_ - 1])) --statement_end_;
    return Error();
  }

  size_t statement_end() const { return statement_end_; }

 private:
  Error SkipBlanksAndComments() {
    while (i_ < sql_.size()) {
      if (IsBlank(sql_[i_])) {
        ++i_;
      } else if (StartsLineComment(sql_, i_)) {
        i_ = EndOfLine(sql_, i_);
      } else if (sql_.substr(i_, 2) == "/*") {
        if (IsExecutableComment(sql_, i_)) {
          return Error("holds an executable comment (/*! ... */), whose content the node would run");
        }
        const size_t close = sql_.find("*/", i_ + 2);
        if (close == std::string_view::npos) return Error("a comment is not closed");
        i_ = close + 2;
      } else {
        break;
      }
    }
    return Error();
  }

  Error Token() {
    const char c = sql_[i_];
    if (c == ';') {
      after_semicolon_ = true;
      statement_end_ = i_;
      ++i_;
      return Error();
    }
    if (IsQuote(c)) return Quoted();
    if (IsWordChar(c)) return Word();
    previous_ = c;
    last_word_.clear();
    ++i_;
    return Error();
  }

  Error Quoted() {
    const char quote = sql_[i_];
    const size_t close = ClosingQuote(sql_, i_);
    if (close == std::string_view::npos) return Error(std::string("a quoted text (") + quote + ") is not closed");
    // `GET_LOCK`(...) calls the function as GET_LOCK(...) does.
    const std::string quoted = platform::AsciiUpper(sql_.substr(i_ + 1, close - i_ - 1));
    if (quote != '\'' && IsRefusedFunction(quoted) && NextChar(sql_, close + 1) == '(') {
      return Error("calls " + quoted + ", which changes a sequence or takes a lock");
    }
    i_ = close + 1;
    previous_ = quote;
    last_word_.clear();
    return Error();
  }

  Error Word() {
    size_t j = i_;
    while (j < sql_.size() && IsWordChar(sql_[j])) ++j;
    std::string word = platform::AsciiUpper(sql_.substr(i_, j - i_));
    if (first_.empty()) {
      if (!IsOneOf(kLeadingWords, word)) {
        return Error("does not begin with SELECT, SHOW, WITH, DESCRIBE or EXPLAIN, but with \"" +
                     std::string(sql_.substr(i_, std::min<size_t>(j - i_, 40))) + "\"");
      }
      first_ = word;
    } else if (Error e = CheckWord(word, j); !e.ok()) {
      return e;
    }
    i_ = j;
    previous_ = sql_[j - 1];
    last_word_ = std::move(word);
    return Error();
  }

  // A word after the first, `end` where it ends.
  Error CheckWord(const std::string& word, size_t end) const {
    if (IsRefusedFunction(word)) return Error("holds " + word + ", which changes a sequence or takes a lock");
    if (word == kSequenceValue && (last_word_ == "NEXT" || last_word_ == "PREVIOUS")) {
      return Error("holds " + last_word_ + " VALUE FOR, which reads or moves a sequence");
    }
    if (first_ == "SHOW" || previous_ == '.' || !IsOneOf(kRefusedWords, word)) return Error();
    size_t k = end;
    while (k < sql_.size() && IsBlank(sql_[k])) ++k;
    const bool call = k < sql_.size() && sql_[k] == '(' && IsOneOf(kFunctionWords, word);
    if (!call) return Error("holds " + word + ", which could change the node or lock its data");
    return Error();
  }

  const std::string_view sql_;
  size_t i_ = 0;
  bool after_semicolon_ = false;
  size_t statement_end_;
  std::string first_;      // the statement's first word, upper case
  char previous_ = 0;      // the last character of the previous token
  std::string last_word_;  // the previous token when it was a word, else ""
};

}  // namespace

Error CheckReadOnlyStatement(std::string_view sql) { return CheckReadOnlyStatementAt(sql, nullptr); }

Error CheckReadOnlyStatementAt(std::string_view sql, size_t* end) {
  StatementChecker checker(sql);
  if (Error e = checker.Run(); !e.ok()) return e;
  if (end != nullptr) *end = checker.statement_end();
  return Error();
}

}  // namespace platform::sql
