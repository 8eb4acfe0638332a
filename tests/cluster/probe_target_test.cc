#include "tarnix_exporter/cluster/probe_target.h"

#include <gtest/gtest.h>

namespace tarnix::cluster {
namespace {

// `labels` labels of 50 letters: 254 characters for 5.
std::string LongName(int labels) {
  std::string name;
  for (int i = 0; i < labels; ++i) name += (i ? "." : "") + std::string(50, 'a');
  return name;
}

TEST(ParseProbeTarget, AcceptsHostsAndAddresses) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    std::string address;
  } cases[] = {
      {"127.0.0.7:3307", "127.0.0.7", 3307, "127.0.0.7:3307"},
      {"127.0.0.7", "127.0.0.7", 3306, "127.0.0.7:3306"},
      {"Leaf-1.DB.example.com:1", "leaf-1.db.example.com", 1, "leaf-1.db.example.com:1"},
      {"node_7", "node_7", 3306, "node_7:3306"},
      {"[::1]:65535", "::1", 65535, "[::1]:65535"},
      {"[FE80:0:0:0:0:0:0:1]", "fe80::1", 3306, "[fe80::1]:3306"},
      {"[::ffff:127.0.0.1]:3306", "::ffff:127.0.0.1", 3306, "[::ffff:127.0.0.1]:3306"},
      {LongName(4), LongName(4), 3306, LongName(4) + ":3306"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto target = ParseProbeTarget(c.text);
    ASSERT_TRUE(target.ok()) << target.error().message();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->Address(), c.address);
  }
}

// Each text says what is wrong, and none of the connection string's
// delimiters gets through.
TEST(ParseProbeTarget, RefusesWhatIsNoHostAndPort) {
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "it is empty"},
      {"db1:3306/mysql", "contains \"/\""},
      {"root:pw@evil:3306", "contains \"@\""},
      {"tcp(evil:3306)", "contains \"(\""},
      {"evil)", "contains \")\""},
      {"db1?tls=false", "contains \"?\""},
      {"db1 :3306", "contains whitespace"},
      {"db1\t", "contains whitespace"},
      {std::string("db1\0x", 5), "control character"},
      {"db1\x1b[2J", "control character"},
      {"b\xc3\xa4r.example", "not ASCII"},
      {"db1%20", "contains \"%\""},
      {"db1:", "the port is empty"},
      {"db1:0", "the port 0 is out of range 1-65535"},
      {"db1:65536", "the port 65536 is out of range"},
      {"db1:99999999999999999999", "out of range"},
      {"db1:33a", "is not a number"},
      {"db1:-1", "is not a number"},
      {":3306", "the host is empty"},
      {"::1", "must be in brackets"},
      {"[::1", "closing \"]\""},
      {"[::1]3306", "expected \":PORT\" after \"]\""},
      {"[127.0.0.1]:3306", "is not an IPv6 address"},
      {"[]:3306", "is not an IPv6 address"},
      {"db[1]", "may only enclose an IPv6 address"},
      {"999.0.0.1", "is not an IPv4 address"},
      {"10.0.1", "is not an IPv4 address"},
      {"db..example", "empty label"},
      {".db", "empty label"},
      {std::string(64, 'a') + ".example", "longer than 63"},
      {LongName(5), "longer than 253"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto target = ParseProbeTarget(c.text);
    ASSERT_FALSE(target.ok()) << target->Address();
    const std::string& message = target.error().message();
    EXPECT_EQ(message.rfind("invalid target \"", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // The echoed target cannot break a log line or a page.
    for (char ch : message) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << message;
  }
}

TEST(TargetAllowList, MatchesPatternsAndRanges) {
  auto allowed = TargetAllowList::Parse(
      "*.db.example.com, node-*-a.example.com 127.1.0.0/16,127.168.7.7 fd00::/8,[::1]");
  ASSERT_TRUE(allowed.ok()) << allowed.error().message();
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"a.db.example.com", true},
      {"A.DB.Example.COM:3307", true},
      {"a.b.db.example.com", false},  // "*" stays within one label
      {"db.example.com", false},      // and stands for at least one character
      {"node-17-a.example.com", true},
      {"node--a.example.com", false},
      {"127.1.255.3:3306", true},
      {"127.2.0.1", false},
      {"127.168.7.7", true},
      {"127.168.7.8", false},
      {"[fd12::1]:3306", true},
      {"[fe80::1]", false},
      {"[::1]", true},
      {"[::ffff:127.1.0.1]", false},  // a mapped address is an IPv6 target
      {"evil.example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto target = ParseProbeTarget(c.target);
    ASSERT_TRUE(target.ok()) << target.error().message();
    EXPECT_EQ(allowed->Allows(*target), c.allowed);
  }
  auto nothing = TargetAllowList::Parse(" , ");
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(nothing->Allows(*ParseProbeTarget("127.0.0.1")));
}

TEST(TargetAllowList, OddPrefixLengthsMaskPartOfAByte) {
  auto allowed = TargetAllowList::Parse("127.0.0.0/13,0.0.0.0/0");
  ASSERT_TRUE(allowed.ok());
  EXPECT_TRUE(allowed->Allows(*ParseProbeTarget("127.7.255.255")));
  EXPECT_TRUE(allowed->Allows(*ParseProbeTarget("203.0.113.9")));  // /0 holds every IPv4 address
  EXPECT_FALSE(allowed->Allows(*ParseProbeTarget("[2001:db8::1]")));
  EXPECT_FALSE(allowed->Allows(*ParseProbeTarget("db.example")));  // names never match ranges
  auto narrow = TargetAllowList::Parse("127.0.0.0/13");
  ASSERT_TRUE(narrow.ok());
  EXPECT_TRUE(narrow->Allows(*ParseProbeTarget("127.7.0.1")));
  EXPECT_FALSE(narrow->Allows(*ParseProbeTarget("127.8.0.1")));
}

TEST(TargetAllowList, RefusesBadEntries) {
  struct Case {
    const char* list;
    const char* reason;
  } cases[] = {
      {"127.0.0.0/33", "above 32"},
      {"fd00::/129", "above 128"},
      {"127.0.0.0/", "not a number"},
      {"127.0.0.0/x", "not a number"},
      {"db.example/8", "needs an IPv4 or IPv6 address"},
      {"ok.example, bad/8", "\"bad/8\": an address range needs"},
      {"db@example", "which no DNS name holds"},
      {"a..b", "empty label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto allowed = TargetAllowList::Parse(c.list);
    ASSERT_FALSE(allowed.ok());
    EXPECT_EQ(allowed.error().message().rfind("invalid entry \"", 0), 0u);
    EXPECT_NE(allowed.error().message().find(c.reason), std::string::npos)
        << allowed.error().message();
  }
}

}  // namespace
}  // namespace tarnix::cluster
