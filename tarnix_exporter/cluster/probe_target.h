// ProbeTarget: the node a probe request names, and TargetAllowList: the
// operator's list of host patterns and address ranges that may be probed
// besides the cluster's own nodes.
//
// A target is outside input that ends up in a connection string, so the
// parser accepts only what a host and port can be and says what is wrong with
// anything else; no character that the connection-string grammar treats as a
// delimiter ("/", "@", "(", ")", "?") ever survives it.
//
//   auto target = ParseProbeTarget("10.0.0.7:3307");
//   if (!target.ok()) return Answer400(target.error().message());
//   if (allowed.Allows(*target)) ...;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tarnix::cluster {

constexpr uint16_t kDefaultNodePort = 3306;

struct ProbeTarget {
  // A DNS name in lower case, a dotted IPv4 address, or an IPv6 address
  // without brackets, in the canonical text form (RFC 5952).
  std::string host;
  uint16_t port = kDefaultNodePort;
  bool ipv6 = false;

  // "host:port", or "[v6]:port" for IPv6: the connection's tcp address.
  std::string Address() const;
};

// Accepts "host:port", "[v6]:port", a bare "host" or "[v6]" (port 3306). A host
// is an IPv4 or bracketed IPv6 literal or a DNS name of letters, digits, "-",
// "_" and dots (labels of 1 to 63 characters, 253 at most in all). Errors read
// `invalid target "<target>": <reason>`, with control bytes and non-ASCII
// bytes of the target written as \xNN and a long target cut at 80 characters.
platform::Result<ProbeTarget> ParseProbeTarget(std::string_view text);

// The canonical form of a host as ProbeTarget keeps it: IP literals as
// inet_ntop writes them, names in lower case. Used to compare a target with
// the addresses the cluster lists.
std::string CanonicalHost(std::string_view host);

// Entries, separated by commas and/or blanks:
//   - an address range "10.0.0.0/8", "fd00::/8", or a single address
//     "10.1.2.3", "::1": matches IP-literal targets inside it;
//   - a host pattern "db-*.example.com": matches the target's host text
//     (letter case aside); "*" stands for one or more characters other than
//     a dot, so "*.example.com" matches "a.example.com" only, not
//     "a.b.example.com" nor "example.com".
// A name target is never resolved to match a range: resolving here while the
// driver resolves again later would let a name point elsewhere in between.
// The port plays no part. Immutable once parsed; safe to share.
class TargetAllowList {
 public:
  TargetAllowList() = default;  // allows nothing

  // Fails with `invalid entry "<entry>": <reason>` for the first bad entry.
  static platform::Result<TargetAllowList> Parse(std::string_view list);

  bool Allows(const ProbeTarget& target) const;
  bool empty() const { return ranges_.empty() && patterns_.empty(); }

 private:
  struct Range {
    bool ipv6 = false;
    unsigned char prefix[16] = {};
    int bits = 0;
  };
  std::vector<Range> ranges_;
  std::vector<std::string> patterns_;  // lower case
};

}  // namespace tarnix::cluster
