#include "platform/http/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/http/response.h"

namespace platform::http {

namespace {

// A web configuration is a few lines; anything larger is a wrong file, and
// the YAML reader's work grows with its input.
constexpr size_t kMaxFileBytes = 1 << 20;

struct NamedClientAuth {
  std::string_view name;
  ClientAuth value;
};
constexpr NamedClientAuth kClientAuthNames[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

struct NamedVersion {
  std::string_view name;
  TlsVersion value;
};
constexpr NamedVersion kVersionNames[] = {
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
};

// IANA -> OpenSSL for every suite operators can name in their other
// exporters. An empty OpenSSL name marks a TLS 1.3 suite.
constexpr std::pair<std::string_view, std::string_view> kCipherNames[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
};

constexpr std::pair<std::string_view, std::string_view> kGroupNames[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// The security headers an operator may add, with the values allowed (none
// listed: any value).
struct AllowedHeader {
  std::string_view name;
  std::vector<std::string_view> values;
};
const AllowedHeader kAllowedHeaders[] = {
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Xss-Protection", {}},
    {"Content-Security-Policy", {}},
};

// Where a key's value sits, for messages: "tls_server_config.cert_file (line 3)".
std::string Where(const std::string& key, const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null() || mark.line < 0) return key;
  return key + " (line " + std::to_string(mark.line + 1) + ")";
}

Error Fail(const std::string& key, const YAML::Node& node, const std::string& what) {
  return Error(Where(key, node) + ": " + what);
}

template <class Table>
std::string JoinNames(const Table& table) {
  std::string out;
  for (const auto& entry : table) {
    if (!out.empty()) out += ", ";
    out += entry.name;
  }
  return out;
}

// A scalar's text; a null value reads as "".
Result<std::string> ScalarOf(const std::string& key, const YAML::Node& node) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return Fail(key, node, "must be a single value, not a list or a map");
  return node.Scalar();
}

Result<std::vector<std::string>> ListOf(const std::string& key, const YAML::Node& node) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Fail(key, node, "must be a list");
  for (const YAML::Node& item : node) {
    if (!item.IsScalar()) return Fail(key, item, "every entry must be a single value");
    out.push_back(item.Scalar());
  }
  return out;
}

// Calls `visit(key, value)` for each entry of a map, in file order, after
// checking that keys are single values and appear once. A null node is an
// empty map.
template <class Visit>
Error ForEachEntry(const std::string& key, const YAML::Node& node, Visit visit) {
  if (node.IsNull()) return Error();
  if (!node.IsMap()) return Fail(key, node, "must be a map of keys to values");
  std::set<std::string> seen;
  // The library's iterators hand out temporaries: copy the nodes (cheap,
  // they share their data) rather than keep references into them.
  for (const auto& entry : node) {
    const YAML::Node k = entry.first;
    const YAML::Node v = entry.second;
    if (!k.IsScalar()) return Fail(key, k, "every key must be a single value");
    if (!seen.insert(k.Scalar()).second) {
      return Fail(key.empty() ? k.Scalar() : key + "." + k.Scalar(), k, "appears twice");
    }
    if (Error e = visit(k.Scalar(), v); !e.ok()) return e;
  }
  return Error();
}

std::string ChildKey(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "." + name;
}

Error UnknownKey(const std::string& parent, const std::string& name, const YAML::Node& node,
                 std::string_view known) {
  return Fail(ChildKey(parent, name), node, "unknown key; known here: " + std::string(known));
}

std::string Resolve(const std::string& path, const std::string& base_dir) {
  if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
  return base_dir.back() == '/' ? base_dir + path : base_dir + "/" + path;
}

Result<TlsVersion> ParseVersion(const std::string& key, const YAML::Node& node) {
  Result<std::string> text = ScalarOf(key, node);
  if (!text.ok()) return text.error();
  for (const auto& v : kVersionNames) {
    if (v.name == *text) return v.value;
  }
  return Fail(key, node, "unknown version " + QuoteBounded(*text) + "; use one of " + JoinNames(kVersionNames));
}

Result<ClientAuth> ParseClientAuth(const std::string& key, const YAML::Node& value) {
  Result<std::string> text = ScalarOf(key, value);
  if (!text.ok()) return text.error();
  const NamedClientAuth* found = nullptr;
  for (const auto& a : kClientAuthNames) {
    if (a.name == *text) found = &a;
  }
  if (found == nullptr) {
    return Fail(key, value, "unknown value " + QuoteBounded(*text) + "; use one of " + JoinNames(kClientAuthNames));
  }
  return found->value;
}

Result<std::vector<std::string>> ParseCipherSuites(const std::string& key, const YAML::Node& value) {
  Result<std::vector<std::string>> list = ListOf(key, value);
  if (!list.ok()) return list.error();
  for (const std::string& suite : *list) {
    if (!OpenSslCipherName(suite).has_value()) {
      return Fail(key, value, "unknown cipher suite " + QuoteBounded(suite) +
                                  "; use IANA names such as TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    }
  }
  return list;
}

Result<std::vector<std::string>> ParseCurves(const std::string& key, const YAML::Node& value) {
  Result<std::vector<std::string>> list = ListOf(key, value);
  if (!list.ok()) return list.error();
  std::set<std::string> seen;
  for (const std::string& curve : *list) {
    if (!OpenSslGroupName(curve).has_value()) {
      return Fail(key, value,
                  "unknown curve " + QuoteBounded(curve) + "; use CurveP256, CurveP384, CurveP521 or X25519");
    }
    if (!seen.insert(curve).second) return Fail(key, value, "curve " + curve + " appears twice");
  }
  return list;
}

// What the keys allow one by one but not together. `where` starts each
// message; `has_min` tells whether min_version was given.
Error CheckTls(const TlsServerConfig& tls, bool has_min, const std::string& where) {
  if (tls.cert_file.empty()) return Error(where + "cert_file is missing");
  if (tls.key_file.empty()) return Error(where + "key_file is missing");
  if (tls.min_version > tls.max_version) {
    return Error(where + "min_version is above max_version" + (has_min ? "" : " (min_version defaults to TLS12)"));
  }
  if (!tls.client_ca_file.empty() && tls.client_auth_type == ClientAuth::kNoClientCert) {
    return Error(where + "client_ca_file is set but client_auth_type does not ask for client certificates; "
                         "set client_auth_type to RequireAndVerifyClientCert or VerifyClientCertIfGiven");
  }
  if (tls.client_auth_type == ClientAuth::kRequireAndVerifyClientCert && tls.client_ca_file.empty()) {
    // Verifying against the system's public CAs would let in anyone holding
    // any publicly issued certificate. VerifyClientCertIfGiven without a CA
    // is let through (the system's roots check a certificate that is
    // offered): it lets clients without one in anyway, so refusing it would
    // add no safety, and operators copy such files from their other exporters.
    return Error(where + "client_auth_type verifies client certificates, so client_ca_file must name the CA "
                         "that issues them");
  }
  return Error();
}

Error ParseTls(const YAML::Node& node, const std::string& base_dir, std::optional<TlsServerConfig>* out) {
  const std::string parent = "tls_server_config";
  if (node.IsNull() || (node.IsMap() && node.size() == 0)) return Error();  // plain HTTP
  TlsServerConfig tls;
  bool has_min = false;
  static constexpr std::string_view kKnown =
      "cert_file, key_file, client_auth_type, client_ca_file, min_version, max_version, cipher_suites, "
      "curve_preferences";
  Error e = ForEachEntry(parent, node, [&](const std::string& name, const YAML::Node& value) -> Error {
    const std::string key = ChildKey(parent, name);
    if (name == "cert_file" || name == "key_file" || name == "client_ca_file") {
      Result<std::string> path = ScalarOf(key, value);
      if (!path.ok()) return path.error();
      std::string& field =
          name == "cert_file" ? tls.cert_file : name == "key_file" ? tls.key_file : tls.client_ca_file;
      field = Resolve(*path, base_dir);
    } else if (name == "client_auth_type") {
      Result<ClientAuth> auth = ParseClientAuth(key, value);
      if (!auth.ok()) return auth.error();
      tls.client_auth_type = *auth;
    } else if (name == "min_version" || name == "max_version") {
      Result<TlsVersion> v = ParseVersion(key, value);
      if (!v.ok()) return v.error();
      (name == "min_version" ? tls.min_version : tls.max_version) = *v;
      has_min = has_min || name == "min_version";
    } else if (name == "cipher_suites" || name == "curve_preferences") {
      const bool suites = name == "cipher_suites";
      Result<std::vector<std::string>> list = suites ? ParseCipherSuites(key, value) : ParseCurves(key, value);
      if (!list.ok()) return list.error();
      (suites ? tls.cipher_suites : tls.curve_preferences) = std::move(*list);
    } else {
      return UnknownKey(parent, name, value, kKnown);
    }
    return Error();
  });
  if (!e.ok()) return e;
  if (Error bad = CheckTls(tls, has_min, Where(parent, node) + ": "); !bad.ok()) return bad;
  *out = std::move(tls);
  return Error();
}

Error ParseHeaders(const YAML::Node& node, WebConfig* config) {
  const std::string parent = "http_server_config.headers";
  return ForEachEntry(parent, node, [&](const std::string& name, const YAML::Node& value) -> Error {
    const std::string key = ChildKey(parent, name);
    const std::string canonical = CanonicalHeaderName(name);
    const AllowedHeader* allowed = nullptr;
    for (const auto& h : kAllowedHeaders) {
      if (h.name == canonical) allowed = &h;
    }
    if (allowed == nullptr) {
      return Fail(key, value, "this header cannot be configured; allowed: Strict-Transport-Security, "
                              "X-Content-Type-Options, X-Frame-Options, X-XSS-Protection, Content-Security-Policy");
    }
    Result<std::string> text = ScalarOf(key, value);
    if (!text.ok()) return text.error();
    if (text->empty()) return Fail(key, value, "has no value");
    for (char c : *text) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return Fail(key, value, "holds a control character");
    }
    if (!allowed->values.empty() &&
        std::none_of(allowed->values.begin(), allowed->values.end(),
                     [&](std::string_view v) { return EqualFold(v, *text); })) {
      std::string list;
      for (std::string_view v : allowed->values) list += (list.empty() ? "" : " or ") + std::string(v);
      return Fail(key, value, "value " + QuoteBounded(*text) + " is not allowed; use " + list);
    }
    for (const auto& [have, unused] : config->headers) {
      if (have == canonical) return Fail(key, value, "appears twice");
    }
    config->headers.emplace_back(canonical, *text);
    return Error();
  });
}

Error ParseHttp(const YAML::Node& node, WebConfig* config) {
  const std::string parent = "http_server_config";
  return ForEachEntry(parent, node, [&](const std::string& name, const YAML::Node& value) -> Error {
    if (name == "headers") return ParseHeaders(value, config);
    return UnknownKey(parent, name, value, "headers");
  });
}

Error ParseUsers(const YAML::Node& node, WebConfig* config) {
  const std::string parent = "basic_auth_users";
  return ForEachEntry(parent, node, [&](const std::string& user, const YAML::Node& value) -> Error {
    const std::string key = ChildKey(parent, user);
    if (user.empty()) return Fail(parent, value, "a user name is empty");
    if (user.find(':') != std::string::npos) {
      return Fail(key, value, "a user name cannot hold \":\" (basic auth separates user and password with it)");
    }
    // Only the key is named: the value may be a password written in the
    // clear by mistake.
    if (!value.IsScalar() || !IsBcryptHash(value.Scalar())) {
      return Fail(key, value, "is not a bcrypt hash (\"$2y$...\", 60 characters); make one with "
                              "`htpasswd -nBC 10 \"\" | tr -d ':\\n'`");
    }
    config->basic_auth_users[user] = value.Scalar();
    return Error();
  });
}

Result<WebConfig> ParseRoot(const YAML::Node& root, const std::string& base_dir) {
  WebConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap()) {
    return Error("must be a map of keys (tls_server_config, http_server_config, basic_auth_users) to values");
  }
  Error e = ForEachEntry("", root, [&](const std::string& name, const YAML::Node& value) -> Error {
    if (name == "tls_server_config") return ParseTls(value, base_dir, &config.tls);
    if (name == "http_server_config") return ParseHttp(value, &config);
    if (name == "basic_auth_users") return ParseUsers(value, &config);
    return UnknownKey("", name, value, "tls_server_config, http_server_config, basic_auth_users");
  });
  if (!e.ok()) return e;
  return config;
}

}  // namespace

std::optional<std::string> OpenSslCipherName(std::string_view iana_name) {
  for (const auto& [iana, openssl] : kCipherNames) {
    if (iana == iana_name) return std::string(openssl);
  }
  return std::nullopt;
}

std::optional<std::string> OpenSslGroupName(std::string_view name) {
  for (const auto& [ours, openssl] : kGroupNames) {
    if (ours == name) return std::string(openssl);
  }
  return std::nullopt;
}

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != 60 || hash.substr(0, 2) != "$2") return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[3] != '$' || hash[6] != '$') return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) || !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
  });
}

Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& base_dir) {
  if (text.size() > kMaxFileBytes) {
    return Error("larger than " + std::to_string(kMaxFileBytes) + " bytes; is this the right file?");
  }
  // The YAML library reports through exceptions; none may leave this module.
  try {
    // Only the first document counts, as elsewhere. (The library's reader
    // of every document loops forever on some inputs, such as ",".)
    return ParseRoot(YAML::Load(std::string(text)), base_dir);
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    return Error(where + "not valid YAML: " + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("not valid YAML: ") + e.what());
  }
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  const std::string prefix = "web config " + path + ": ";
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error().Wrap(prefix);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
  Result<WebConfig> config = ParseWebConfig(*text, dir);
  if (!config.ok()) return config.error().Wrap(prefix);
  return config;
}

}  // namespace platform::http
