// Test harness for integration tests: runs the real tarnix_exporter binary as
// a child process and speaks HTTP to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace harness {

// The path of the built tarnix_exporter binary.
std::string ExporterBinary();

struct HttpResponse {
  int status = 0;  // 0 when the request failed
  std::string error;  // why it failed
  // Header names exactly as the server wrote them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked, not decompressed
  // The raw bytes of the status line and headers.
  std::string raw_head;

  // First value of a header, compared without regard to case; "" if absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:port
// ("Connection: close"), bounded by `timeout`.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
inline HttpResponse HttpGet(int port, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}

// A free TCP port on 127.0.0.1 (bound once and released).
int FreePort();

// The value of an instant query to the Prometheus server on 127.0.0.1:port
// when it returns exactly one series, else "" (not yet scraped, no answer).
// `encoded_expr` goes into the URL as it is.
std::string PrometheusValue(int port, const std::string& encoded_expr);
// The same for a query written as it is (percent-encoded here).
std::string PrometheusQueryValue(int port, const std::string& expr);

// The exporter as a child process. Standard error (and standard output) are
// captured to files read by Stderr()/Stdout().
class ExporterProcess {
 public:
  ExporterProcess();
  ~ExporterProcess();  // Stop()
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  // Starts the binary with `args` and the environment `env` (added to a
  // minimal environment; a DATA_SOURCE_NAME key is passed only if given).
  // Unless args carry --web.listen-address, one is added for a free port.
  // Waits (bounded) until the process itself listens on the port (another
  // process that took the same free port does not count); false when it
  // exited or did not listen in time.
  bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Runs the binary to completion (for command-line tests) and returns its
  // exit status (-1 on timeout, after killing it). Output lands in Stderr().
  int Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Ends the process (SIGTERM, then SIGKILL after a bound) and reaps it.
  void Stop();
  // Waits for the process to exit by itself; its status or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Whether the process itself listens on port() now: false once a shutdown
  // has closed its listener.
  bool Listening() const;
  std::string Stderr() const;
  std::string Stdout() const;
  // Waits until Stderr() (or Stdout() when `stdout` is true) contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     bool stdout = false) const;

 private:
  pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace harness
