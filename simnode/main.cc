// simnode: serves a scenario file on the MySQL protocol until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simnode/simnode.h"

namespace {

constexpr char kUsage[] =
    "usage: simnode --scenario FILE --port N [--bind 127.0.0.1]\n"
    "               [--tls-cert FILE --tls-key FILE [--tls-ca FILE] [--require-client-cert]\n"
    "                [--require-tls]] [--log-unmatched]\n"
    "Serves the scenario on the MySQL protocol until SIGTERM or SIGINT; SIGHUP restarts it\n"
    "(every connection dropped, the same port listened on again).\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "simnode: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_file;
  std::string port_text;
  simnode::ServerOptions options;
  options.record_statements = false;  // nobody reads the log of the program
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    auto take = [&](std::string* out) {
      if (!has_value) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
      }
      *out = value;
      return true;
    };
    bool ok = true;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--scenario") {
      ok = take(&scenario_file);
    } else if (arg == "--port") {
      ok = take(&port_text);
    } else if (arg == "--bind") {
      ok = take(&options.bind_address);
    } else if (arg == "--tls-cert") {
      ok = take(&options.tls.cert_file);
    } else if (arg == "--tls-key") {
      ok = take(&options.tls.key_file);
    } else if (arg == "--tls-ca") {
      ok = take(&options.tls.ca_file);
    } else if (arg == "--require-client-cert" && !has_value) {
      options.tls.require_client_cert = true;
    } else if (arg == "--require-tls" && !has_value) {
      options.tls.require_tls = true;
    } else if (arg == "--log-unmatched" && !has_value) {
      options.log_unmatched = true;
    } else {
      return UsageError("unknown argument " + arg);
    }
    if (!ok) return UsageError(arg + " needs a value");
  }
  if (scenario_file.empty()) return UsageError("--scenario is required");
  if (port_text.empty()) return UsageError("--port is required");
  char* end = nullptr;
  unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (*end != '\0' || port > 65535 || port_text[0] == '-') return UsageError("bad port " + port_text);
  options.port = static_cast<uint16_t>(port);

  auto scenario = simnode::Scenario::LoadFile(scenario_file);
  if (!scenario.ok()) {
    std::fprintf(stderr, "simnode: %s\n", scenario.error().message().c_str());
    return 1;
  }

  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  simnode::Server server(std::move(*scenario), options);
  if (platform::Error e = server.Start(); !e.ok()) {
    std::fprintf(stderr, "simnode: %s\n", e.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "simnode listening on %s:%u\n", options.bind_address.c_str(), server.port());
  std::fflush(stderr);

  int received = 0;
  while (sigwait(&stop_signals, &received) == 0 && received == SIGHUP) {
    if (platform::Error e = server.Restart(); !e.ok()) {
      std::fprintf(stderr, "simnode: restart failed: %s\n", e.message().c_str());
      return 1;
    }
    std::fprintf(stderr, "simnode listening on %s:%u\n", options.bind_address.c_str(), server.port());
    std::fflush(stderr);
  }
  server.Stop();
  return 0;
}
