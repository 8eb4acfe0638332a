#include "tarnix_exporter/cluster/probe_target.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/base/strings.h"

namespace tarnix::cluster {
namespace {

constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}

// Why the character `c` cannot be in a target, or nullptr when it can.
const char* BadCharacter(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
      return "it contains whitespace";
    default:
      break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7f) return "it contains a control character";
  if (byte >= 0x80) {
    return "it contains a byte that is not ASCII; write an international name in its "
           "ASCII (xn--) form";
  }
  if (IsNameChar(c) || c == '.' || c == ':' || c == '[' || c == ']') return nullptr;
  return "";  // a printable character that no host or port holds; named by the caller
}

// Parses an IP literal into 4 or 16 bytes; false when `text` is none.
bool ParseIp(std::string_view text, bool* ipv6, unsigned char* bytes) {
  if (text.empty() || text.size() > 45) return false;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET, buf, bytes) == 1) {
    *ipv6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, buf, bytes) == 1) {
    *ipv6 = true;
    return true;
  }
  return false;
}

std::string FormatIp(bool ipv6, const unsigned char* bytes) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

// Checks a DNS name: labels of 1 to 63 name characters, 253 in all.
platform::Error CheckName(std::string_view name, bool allow_star) {
  if (name.size() > kMaxHostLength) {
    return platform::Error("the host is longer than 253 characters");
  }
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0) return platform::Error("the host has an empty label (\"..\" or a dot at an end)");
      if (label > kMaxLabelLength) {
        return platform::Error("a label of the host is longer than 63 characters");
      }
      label = 0;
    } else if (IsNameChar(name[i]) || (allow_star && name[i] == '*')) {
      ++label;
    } else {
      return platform::Error("the host holds " + platform::QuoteBounded(name.substr(i, 1)) +
                             ", which no DNS name holds");
    }
  }
  return platform::Error();
}

platform::Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return platform::Error("the port is empty");
  for (char c : text) {
    if (!IsDigit(c)) return platform::Error("the port " + platform::QuoteBounded(text) + " is not a number");
  }
  uint32_t port = 0;
  for (char c : text.substr(0, 6)) port = port * 10 + static_cast<uint32_t>(c - '0');
  if (text.size() > 5 || port == 0 || port > 65535) {
    return platform::Error("the port " + std::string(text) + " is out of range 1-65535");
  }
  return static_cast<uint16_t>(port);
}

platform::Error CheckCharacters(std::string_view text) {
  for (char c : text) {
    if (const char* why = BadCharacter(c)) {
      if (*why != '\0') return platform::Error(why);
      return platform::Error("it contains " + platform::QuoteBounded(std::string_view(&c, 1)) +
                             ", which no host or port holds");
    }
  }
  return platform::Error();
}

// The host and port of a target, split but the port not yet checked.
struct TargetParts {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
};

// "[IPv6]" or "[IPv6]:PORT": sets target->host and ->ipv6.
platform::Error ParseBracketed(std::string_view text, ProbeTarget* target, TargetParts* parts) {
  const size_t close = text.find(']');
  if (close == std::string_view::npos) {
    return platform::Error("the IPv6 address lacks its closing \"]\"");
  }
  parts->host = text.substr(1, close - 1);
  std::string_view rest = text.substr(close + 1);
  if (!rest.empty()) {
    if (rest.front() != ':') return platform::Error("expected \":PORT\" after \"]\"");
    parts->port = rest.substr(1);
    parts->has_port = true;
  }
  const std::string_view host = parts->host;
  unsigned char bytes[16];
  bool ipv6 = false;
  if (host.find_first_of("[]") != std::string_view::npos || !ParseIp(host, &ipv6, bytes) ||
      !ipv6) {
    return platform::Error(platform::QuoteBounded(host) + " is not an IPv6 address");
  }
  target->host = FormatIp(true, bytes);
  target->ipv6 = true;
  return platform::Error();
}

// "HOST" or "HOST:PORT", the host a name or an IPv4 address: sets
// target->host.
platform::Error ParseUnbracketed(std::string_view text, ProbeTarget* target, TargetParts* parts) {
  if (text.find_first_of("[]") != std::string_view::npos) {
    return platform::Error("\"[\" and \"]\" may only enclose an IPv6 address");
  }
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
    return platform::Error("an IPv6 address must be in brackets, e.g. \"[::1]:3306\"");
  }
  const std::string_view host = text.substr(0, colon);
  parts->host = host;
  if (colon != std::string_view::npos) {
    parts->port = text.substr(colon + 1);
    parts->has_port = true;
  }
  if (host.empty()) return platform::Error("the host is empty");
  const bool numeric = std::all_of(host.begin(), host.end(),
                                   [](char c) { return IsDigit(c) || c == '.'; });
  if (numeric) {
    unsigned char bytes[16];
    bool ipv6 = false;
    if (!ParseIp(host, &ipv6, bytes) || ipv6) {
      return platform::Error(platform::QuoteBounded(host) + " is not an IPv4 address");
    }
    target->host = FormatIp(false, bytes);
  } else {
    if (platform::Error err = CheckName(host, false); !err.ok()) return err;
    target->host = platform::AsciiLower(host);
  }
  return platform::Error();
}

platform::Result<ProbeTarget> Parse(std::string_view text) {
  if (text.empty()) return platform::Error("it is empty; give HOST:PORT, [IPv6]:PORT or HOST");
  if (platform::Error err = CheckCharacters(text); !err.ok()) return err;
  ProbeTarget target;
  TargetParts parts;
  platform::Error err = text.front() == '[' ? ParseBracketed(text, &target, &parts)
                                            : ParseUnbracketed(text, &target, &parts);
  if (!err.ok()) return err;
  if (parts.has_port) {
    auto parsed = ParsePort(parts.port);
    if (!parsed.ok()) return parsed.error();
    target.port = *parsed;
  }
  return target;
}

// Glob match of one label: "*" stands for one or more characters.
bool MatchLabel(std::string_view pattern, std::string_view text) {
  // can[j]: pattern[0, i) matches text[0, j), for the row i being built.
  std::vector<bool> can(text.size() + 1, false), next(text.size() + 1);
  can[0] = true;
  for (char p : pattern) {
    std::fill(next.begin(), next.end(), false);
    for (size_t j = 1; j <= text.size(); ++j) {
      if (p == '*') {
        next[j] = can[j - 1] || next[j - 1];
      } else {
        next[j] = can[j - 1] && p == text[j - 1];
      }
    }
    can.swap(next);
  }
  return can[text.size()];
}

bool MatchPattern(std::string_view pattern, std::string_view host) {
  while (true) {
    const size_t pdot = pattern.find('.');
    const size_t hdot = host.find('.');
    if (!MatchLabel(pattern.substr(0, pdot), host.substr(0, hdot))) return false;
    if (pdot == std::string_view::npos || hdot == std::string_view::npos) {
      return pdot == hdot;
    }
    pattern.remove_prefix(pdot + 1);
    host.remove_prefix(hdot + 1);
  }
}

}  // namespace

std::string ProbeTarget::Address() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

platform::Result<ProbeTarget> ParseProbeTarget(std::string_view text) {
  auto target = Parse(text);
  if (!target.ok()) return target.error().Wrap("invalid target " + platform::QuoteBounded(text) + ": ");
  return target;
}

std::string CanonicalHost(std::string_view host) {
  unsigned char bytes[16];
  bool ipv6 = false;
  if (ParseIp(host, &ipv6, bytes)) return FormatIp(ipv6, bytes);
  return platform::AsciiLower(host);
}

platform::Result<TargetAllowList> TargetAllowList::Parse(std::string_view list) {
  TargetAllowList allowed;
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of(", \t\n", i);
    std::string_view entry = list.substr(i, end == std::string_view::npos ? list.npos : end - i);
    i = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    auto bad = [&](const std::string& why) {
      return platform::Error("invalid entry " + platform::QuoteBounded(entry) + ": " + why);
    };

    std::string_view address = entry;
    int bits = -1;
    if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
      std::string_view length = entry.substr(slash + 1);
      if (length.empty() || length.size() > 3 ||
          !std::all_of(length.begin(), length.end(), IsDigit)) {
        return bad("the prefix length after \"/\" is not a number");
      }
      bits = 0;
      for (char c : length) bits = bits * 10 + (c - '0');
      address = entry.substr(0, slash);
    }
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    Range range;
    if (ParseIp(address, &range.ipv6, range.prefix)) {
      const int max_bits = range.ipv6 ? 128 : 32;
      if (bits > max_bits) return bad("the prefix length is above " + std::to_string(max_bits));
      range.bits = bits < 0 ? max_bits : bits;
      allowed.ranges_.push_back(range);
      continue;
    }
    if (bits >= 0) return bad("an address range needs an IPv4 or IPv6 address before \"/\"");
    if (platform::Error err = CheckName(entry, true); !err.ok()) {
      return bad(err.message() + "; give a host pattern like \"*.db.example.com\" or an "
                 "address range like \"10.0.0.0/8\"");
    }
    allowed.patterns_.push_back(platform::AsciiLower(entry));
  }
  return allowed;
}

bool TargetAllowList::Allows(const ProbeTarget& target) const {
  for (const std::string& pattern : patterns_) {
    if (MatchPattern(pattern, target.host)) return true;
  }
  if (ranges_.empty()) return false;
  unsigned char bytes[16];
  bool ipv6 = false;
  if (!ParseIp(target.host, &ipv6, bytes)) return false;
  for (const Range& range : ranges_) {
    if (range.ipv6 != ipv6) continue;
    const int whole = range.bits / 8;
    if (std::memcmp(bytes, range.prefix, static_cast<size_t>(whole)) != 0) continue;
    const int rest = range.bits % 8;
    if (rest != 0) {
      const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((bytes[whole] & mask) != (range.prefix[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace tarnix::cluster
