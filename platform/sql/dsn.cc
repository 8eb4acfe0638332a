#include "platform/sql/dsn.h"

#include <cstdint>
#include <string>

#include "platform/base/strings.h"
#include "platform/sql/tls.h"

namespace platform::sql {
namespace {

constexpr std::string_view kDefaultPort = "3306";

platform::Error Invalid(const std::string& what) {
  return platform::Error("invalid DSN: " + what);
}

// The boolean spellings that the connection-string grammar accepts.
bool ReadBool(std::string_view v, bool* out) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Durations: an optional "+", then one or more "<number><unit>" with units
// ns, us (or µs), ms, s, m, h; a bare "0" is zero. Sub-millisecond rests
// round up so that a tiny non-zero timeout never turns into "no timeout".
bool ParseDuration(std::string_view s, std::chrono::milliseconds* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s == "0") {
    *out = std::chrono::milliseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total_ns = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      digits = true;
      ++i;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i] - '0') * scale;
        digits = true;
        ++i;
      }
    }
    if (!digits) return false;
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double ns_per_unit;
    if (unit == "ns") {
      ns_per_unit = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      ns_per_unit = 1e3;
    } else if (unit == "ms") {
      ns_per_unit = 1e6;
    } else if (unit == "s") {
      ns_per_unit = 1e9;
    } else if (unit == "m") {
      ns_per_unit = 60e9;
    } else if (unit == "h") {
      ns_per_unit = 3600e9;
    } else {
      return false;
    }
    total_ns += (whole + frac) * ns_per_unit;
    if (total_ns > 9.2e18L) return false;  // beyond a signed 64-bit nanosecond count
    s.remove_prefix(u);
  }
  auto ms = static_cast<int64_t>(total_ns / 1e6L);
  if (static_cast<long double>(ms) * 1e6L < total_ns) ++ms;
  *out = std::chrono::milliseconds(ms);
  return true;
}

// Names that end up inside statements or driver options: letters, digits,
// "_" only.
bool IsPlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Gives a tcp address its port when it has none; IPv6 literals are kept in
// (or put into) brackets. Errors about the part left of the last "/" never
// quote it: it may hold the password, written where the protocol or address
// was expected.
platform::Error NormalizeTcpAddress(std::string* addr) {
  std::string& a = *addr;
  if (a.empty()) {
    a = "127.0.0.1:" + std::string(kDefaultPort);
    return {};
  }
  if (a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return Invalid("unterminated IPv6 address");
    std::string_view rest = std::string_view(a).substr(close + 1);
    if (rest.empty()) {
      a += ':';
      a += kDefaultPort;
      return {};
    }
    if (rest[0] != ':' || !IsPort(rest.substr(1))) return Invalid("invalid port in the address");
    if (close == 1) return Invalid("empty host in the address");
    return {};
  }
  size_t colons = 0;
  for (char c : a) colons += (c == ':');
  if (colons == 0) {
    a += ':';
    a += kDefaultPort;
    return {};
  }
  if (colons > 1) {  // a bare IPv6 literal
    a = "[" + a + "]:" + std::string(kDefaultPort);
    return {};
  }
  size_t colon = a.find(':');
  if (!IsPort(std::string_view(a).substr(colon + 1))) return Invalid("invalid port in the address");
  if (colon == 0) a = "127.0.0.1" + a;
  return {};
}

platform::Error ApplyParam(Config* cfg, std::string_view key, const std::string& value) {
  auto bad = [&](const char* what) {
    return Invalid("invalid " + std::string(what) + " for parameter " + std::string(key) + ": " + platform::QuoteVerbatim(value));
  };
  if (key == "tls") {
    bool b;
    if (ReadBool(value, &b)) {
      cfg->tls_name = b ? "true" : "";
    } else if (value == "skip-verify" || value == "preferred") {
      cfg->tls_name = value;
    } else if (LookupTlsConfig(value)) {
      cfg->tls_name = value;
    } else {
      return platform::Error("invalid value / unknown config name: " + value);
    }
    return {};
  }
  if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
    std::chrono::milliseconds d;
    if (!ParseDuration(value, &d)) return bad("duration");
    (key == "timeout" ? cfg->timeout : key == "readTimeout" ? cfg->read_timeout : cfg->write_timeout) = d;
    return {};
  }
  if (key == "charset") {
    std::string_view first = std::string_view(value).substr(0, value.find(','));
    if (!IsPlainName(first)) return bad("charset");
    cfg->charset = first;
    return {};
  }
  if (key == "collation") {
    if (!IsPlainName(value)) return bad("collation");
    cfg->collation = value;
    return {};
  }
  if (key == "allowCleartextPasswords") {
    if (!ReadBool(value, &cfg->allow_cleartext_passwords)) return bad("bool value");
    return {};
  }
  if (key == "serverPubKey") {
    if (value.empty()) return bad("file name");
    cfg->server_pub_key = value;
    return {};
  }
  if (key == "parseTime" || key == "interpolateParams" || key == "multiStatements") {
    bool ignored;
    if (!ReadBool(value, &ignored)) return bad("bool value");
    return {};
  }
  if (key == "loc") return {};
  return Invalid("unknown parameter " + platform::QuoteVerbatim(key));
}

// "NET(ADDR)", "NET" or "": sets cfg->net and cfg->addr.
platform::Error ParseNetAddr(std::string_view netaddr, Config* cfg) {
  std::string_view net = netaddr;
  bool has_addr = false;
  size_t open = netaddr.find('(');
  if (open != std::string_view::npos) {
    if (netaddr.back() != ')') {
      // A "/" inside an unescaped parameter value moves the split point into
      // the parameters, which leaves the address looking unterminated.
      if (netaddr.find(')', open) != std::string_view::npos)
        return Invalid("did you forget to escape a param value?");
      return Invalid("network address not terminated (missing closing brace)");
    }
    net = netaddr.substr(0, open);
    cfg->addr = netaddr.substr(open + 1, netaddr.size() - open - 2);
    has_addr = true;
  } else if (netaddr.find(')') != std::string_view::npos) {
    return Invalid("did you forget to escape a param value?");
  }

  if (net.empty() || net == "tcp") {
    cfg->net = "tcp";
    if (!has_addr) cfg->addr.clear();
    return NormalizeTcpAddress(&cfg->addr);
  }
  if (net == "unix") {
    cfg->net = "unix";
    if (!has_addr || cfg->addr.empty()) cfg->addr = "/tmp/mysql.sock";
    return platform::Error();
  }
  return Invalid("unknown network protocol (expected tcp or unix)");
}

// "KEY=VALUE&...", the values percent-encoded.
platform::Error ParseParams(std::string_view params, Config* cfg) {
  std::string value;
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) return Invalid("parameter without a value: " + platform::QuoteVerbatim(param));
    std::string_view key = param.substr(0, eq);
    if (!platform::PercentDecode(param.substr(eq + 1), &value)) return Invalid("invalid escape in the value of " + platform::QuoteVerbatim(key));
    if (platform::Error e = ApplyParam(cfg, key, value); !e.ok()) return e;
  }
  return platform::Error();
}

}  // namespace

std::string Config::host() const {
  if (net != "tcp") return "";
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    return addr.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return addr.substr(0, addr.rfind(':'));
}

unsigned Config::port() const {
  if (net != "tcp") return 0;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return 0;
  unsigned v = 0;
  for (char c : std::string_view(addr).substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

platform::Result<Config> ParseDsn(std::string_view dsn) {
  Config cfg;
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return Invalid("missing the slash separating the database name");

  std::string_view left = dsn.substr(0, slash);
  std::string_view right = dsn.substr(slash + 1);

  std::string_view netaddr = left;
  size_t at = left.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    size_t colon = userinfo.find(':');
    cfg.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) cfg.password = userinfo.substr(colon + 1);
    netaddr = left.substr(at + 1);
  }
  if (platform::Error e = ParseNetAddr(netaddr, &cfg); !e.ok()) return e;

  size_t question = right.find('?');
  if (!platform::PercentDecode(right.substr(0, question), &cfg.dbname)) return Invalid("invalid escape in the database name");
  if (question == std::string_view::npos) return cfg;
  if (platform::Error e = ParseParams(right.substr(question + 1), &cfg); !e.ok()) return e;
  return cfg;
}

}  // namespace platform::sql

namespace platform::sql {

std::string PercentEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

namespace {

void AddParam(std::string* out, bool* first, std::string_view key, std::string_view value) {
  out->append(*first ? "?" : "&");
  *first = false;
  out->append(key);
  out->push_back('=');
  out->append(PercentEncode(value));
}

}  // namespace

platform::Result<std::string> FormatDsn(const Config& cfg) {
  if (cfg.user.find(':') != std::string::npos) {
    return platform::Error("cannot write the connection string: the user name holds \":\"");
  }
  std::string addr = cfg.addr;
  if (cfg.net == "tcp") {
    // The address must already be in its normal form, or it would read back
    // differently (or, holding a delimiter, as something else entirely).
    std::string normal = addr;
    if (addr.find_first_of("/@()") != std::string::npos || !NormalizeTcpAddress(&normal).ok() ||
        normal != addr) {
      return platform::Error(
          "cannot write the connection string: the tcp address is not host:port or [v6]:port");
    }
  } else if (cfg.net == "unix") {
    // A "@" would be taken for the end of the user information.
    if (addr.empty() || addr.find('@') != std::string::npos) {
      return platform::Error("cannot write the connection string: unusable socket path");
    }
  } else {
    return platform::Error("cannot write the connection string: unknown network protocol");
  }

  std::string out;
  if (!cfg.user.empty() || !cfg.password.empty()) {
    out += cfg.user;
    if (!cfg.password.empty()) out += ":" + cfg.password;
    out += "@";
  }
  out += cfg.net + "(" + addr + ")/" + PercentEncode(cfg.dbname);

  bool first = true;
  if (!cfg.tls_name.empty()) AddParam(&out, &first, "tls", cfg.tls_name);
  auto duration = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; };
  if (cfg.timeout.count() != 0) AddParam(&out, &first, "timeout", duration(cfg.timeout));
  if (cfg.read_timeout.count() != 0) {
    AddParam(&out, &first, "readTimeout", duration(cfg.read_timeout));
  }
  if (cfg.write_timeout.count() != 0) {
    AddParam(&out, &first, "writeTimeout", duration(cfg.write_timeout));
  }
  if (!cfg.charset.empty()) AddParam(&out, &first, "charset", cfg.charset);
  if (!cfg.collation.empty()) AddParam(&out, &first, "collation", cfg.collation);
  if (cfg.allow_cleartext_passwords) AddParam(&out, &first, "allowCleartextPasswords", "true");
  if (!cfg.server_pub_key.empty()) AddParam(&out, &first, "serverPubKey", cfg.server_pub_key);
  return out;
}

}  // namespace platform::sql
