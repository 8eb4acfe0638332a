// Scenario: what the simulated node answers. A scenario names the one account
// that may log in and an ordered list of rules; each rule matches statement
// text and holds the response (or a sequence of responses) to send back.
//
// A scenario is loaded from a JSON file or text (the format is described in
// simnode/README.md) or built in code. Once handed to a Server it is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace re2 {
class RE2;
}

namespace simnode {

// Column types as the client sees them in the column definitions. The values
// are the protocol's type codes.
enum class ColumnType : uint8_t {
  kDecimal = 0x00,
  kTiny = 0x01,
  kShort = 0x02,
  kLong = 0x03,
  kFloat = 0x04,
  kDouble = 0x05,
  kNull = 0x06,
  kTimestamp = 0x07,
  kLongLong = 0x08,
  kInt24 = 0x09,
  kDate = 0x0a,
  kTime = 0x0b,
  kDateTime = 0x0c,
  kYear = 0x0d,
  kVarChar = 0x0f,
  kBit = 0x10,
  kJson = 0xf5,
  kNewDecimal = 0xf6,
  kEnum = 0xf7,
  kSet = 0xf8,
  kBlob = 0xfc,
  kVarString = 0xfd,
  kString = 0xfe,
};

// Parses a type name as written in scenario files ("LONGLONG", "DOUBLE",
// "VAR_STRING", ...; case-insensitive). Empty when the name is unknown.
std::optional<ColumnType> ParseColumnType(std::string_view name);

struct Column {
  std::string name;
  ColumnType type = ColumnType::kVarString;
};

// One field of a row: a value in text form, or nullopt for SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The fields of an ERR packet.
struct ServerError {
  uint16_t code = 1064;
  std::string state = "42000";  // exactly five characters on the wire
  std::string message;
};

// One answer to one execution of a statement.
struct Response {
  enum class Kind { kOk, kResultSet, kError };

  static Response Ok(uint64_t affected_rows = 0);
  static Response ResultSet(std::vector<Column> columns, std::vector<Row> rows);
  static Response Error(uint16_t code, std::string state, std::string message);

  Kind kind = Kind::kOk;
  uint64_t affected_rows = 0;   // kOk
  std::vector<Column> columns;  // kResultSet
  std::vector<Row> rows;        // kResultSet
  ServerError error;            // kError

  // Waits this long before answering. A KILL QUERY for the connection ends
  // the wait with error 1317 "Query execution was interrupted".
  int delay_ms = 0;
  // Never answers: the statement runs until a KILL QUERY or KILL for its
  // connection (error 1317), the client closing, or the server stopping.
  bool hang = false;
  // Result sets only: after this many rows (flushed to the client) the
  // answer stalls for stall_ms, or with stall_ms 0 until killed as for hang;
  // a kill ends the result with error 1317 in place of the terminator.
  std::optional<size_t> stall_after_rows;
  int stall_ms = 0;
  // Result sets only: after this many rows, an ERR packet takes the place of
  // the terminator (rows beyond the count are not sent).
  std::optional<size_t> error_after_rows;
  ServerError cut_short_error;
  // After this many rows the connection is closed without a terminator. On an
  // OK or error response, the connection is closed before anything is sent.
  std::optional<size_t> drop_after_rows;
};

// Folds every run of blanks, tabs, CRs and LFs into one blank and trims both
// ends; "exact" rules compare and "pattern" rules match on this form.
std::string FoldWhitespace(std::string_view text);

class Scenario {
 public:
  Scenario();
  Scenario(std::string user, std::string password);

  // Reads a scenario from JSON. Errors name the file (for LoadFile) and the
  // offending rule.
  static platform::Result<Scenario> LoadFile(const std::string& path);
  static platform::Result<Scenario> FromJson(std::string_view json_text);

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  void SetUser(std::string user, std::string password);

  // Adds a rule after the existing ones (the first matching rule wins). With a
  // sequence, execution i answers with sequence[i], and the last entry repeats
  // once the sequence is used up. `text` is folded before it is stored.
  void AddExact(std::string_view text, Response response);
  void AddExact(std::string_view text, std::vector<Response> sequence);
  // `pattern` is an RE2 expression that must match the whole folded
  // statement. Fails (and adds nothing) when the pattern does not compile.
  platform::Error AddPattern(const std::string& pattern, Response response);
  platform::Error AddPattern(const std::string& pattern, std::vector<Response> sequence);

  // The answer to statements that no rule matches (default: 1064, "42000").
  void SetDefaultError(ServerError error) { default_error_ = std::move(error); }
  const ServerError& default_error() const { return default_error_; }
  // When true (the default; "set_ok" in a scenario file), unmatched
  // statements that begin with SET get an OK packet instead of the default
  // error; drivers send such statements on their own while connecting.
  bool answer_set_with_ok() const { return answer_set_with_ok_; }

  // A node that accepts TCP connections and never says a word: no greeting,
  // no answer, until the client closes or the server stops.
  void SetBlackHole(bool on) { black_hole_ = on; }
  bool black_hole() const { return black_hole_; }
  // Offer no TLS even when the server has a certificate, so that a client
  // that requires TLS is refused.
  void SetRefuseTls(bool on) { refuse_tls_ = on; }
  bool refuse_tls() const { return refuse_tls_; }

  // After the client's handshake answer, asks it to switch to this
  // authentication plugin (as a server whose account uses it would) and
  // accepts what that plugin sends: the native token, or for
  // "mysql_clear_password" the password itself. Empty (the default): no
  // switch unless the client chose a plugin other than the native one.
  // "caching_sha2_password" and "sha256_password" are answered as a node
  // that wants the password itself: full authentication (unless
  // SetSha2FastAuth), and its own RSA key to any client that asks for it.
  void SetAuthSwitch(std::string plugin) { auth_switch_ = std::move(plugin); }
  const std::string& auth_switch() const { return auth_switch_; }
  // caching_sha2_password with the password's hash in the node's cache: the
  // scramble alone logs in.
  void SetSha2FastAuth(bool on) { sha2_fast_auth_ = on; }
  bool sha2_fast_auth() const { return sha2_fast_auth_; }

  size_t rule_count() const { return rules_.size(); }
  // Index of the first rule that matches `folded`, or nullopt.
  std::optional<size_t> Match(std::string_view folded) const;
  // The response of rule `rule` for its `execution`-th use (0-based).
  const Response& ResponseFor(size_t rule, uint64_t execution) const;

 private:
  struct Rule {
    std::string exact;                      // used when pattern is null
    std::shared_ptr<const re2::RE2> pattern;
    std::vector<Response> sequence;         // never empty
  };

  std::string user_;
  std::string password_;
  std::vector<Rule> rules_;
  ServerError default_error_;
  bool answer_set_with_ok_ = true;
  bool black_hole_ = false;
  bool refuse_tls_ = false;
  std::string auth_switch_;
  bool sha2_fast_auth_ = false;
};

}  // namespace simnode
