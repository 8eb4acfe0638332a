// Feeds arbitrary bytes to the probe-target parser and the allow-list
// parser. A target that parses must be a plain host and port: its address,
// placed into a connection string, reads back as exactly that host and port
// with the user and password untouched, and parses again to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sql/dsn.h"
#include "tarnix_exporter/cluster/probe_target.h"

namespace {

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n--- input ---\n%.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto target = tarnix::cluster::ParseProbeTarget(input);
  if (target.ok()) {
    const std::string address = target->Address();
    if (address.find_first_of("/@()?") != std::string::npos) Fail("delimiter in address", input);
    for (char c : address) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        Fail("blank, control or non-ASCII byte in address", input);
      }
    }
    auto again = tarnix::cluster::ParseProbeTarget(address);
    if (!again.ok() || again->host != target->host || again->port != target->port) {
      Fail("address does not parse back to the target", input);
    }

    platform::sql::Config config;
    config.user = "exporter";
    config.password = "p@ss:w/rd?)";
    config.dbname = "information_schema";
    config.addr = address;
    auto dsn = platform::sql::FormatDsn(config);
    if (!dsn.ok()) Fail("connection string not written", input);
    auto parsed = platform::sql::ParseDsn(*dsn);
    if (!parsed.ok()) Fail("connection string does not parse", input);
    if (parsed->user != config.user || parsed->password != config.password ||
        parsed->net != "tcp" || parsed->addr != address || parsed->port() != target->port ||
        tarnix::cluster::CanonicalHost(parsed->host()) != target->host) {
      Fail("connection string reads back differently", input);
    }
  } else if (target.error().message().rfind("invalid target \"", 0) != 0) {
    Fail("error text without its prefix", input);
  }

  // The first half as an allow-list, the second half as a target it is asked about.
  auto allowed = tarnix::cluster::TargetAllowList::Parse(input.substr(0, size / 2));
  auto asked = tarnix::cluster::ParseProbeTarget(input.substr(size / 2));
  if (allowed.ok() && asked.ok()) (void)allowed->Allows(*asked);
  return 0;
}
