// StartWorkerThread: the one way the process starts a thread, so that every
// thread is named, leaves signals to the thread that waits for them, logs
// with the fields of the work it was started for, and cannot end the
// process by throwing.
//
//   Result<std::thread> t = StartWorkerThread("refresh", [=] { Refresh(...); });
//   if (!t.ok()) return t.error().Wrap("cannot start its refresh: ");
//   worker->thread = std::move(*t);   // or t->detach()
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/base/error.h"

namespace platform {

// Starts `fn` on a new thread that:
//  - is named `name` (cut to the 15 bytes the kernel keeps), as ps -L and
//    /proc/<pid>/task/<tid>/comm show it: an operator and the tests tell a
//    scraper that outlives its scrape from a server worker by it;
//  - has every signal blocked but the faults (SIGSEGV, SIGBUS, SIGFPE,
//    SIGILL, SIGTRAP, SIGABRT), so that a SIGTERM or SIGHUP reaches the
//    thread that waits for it while a crash is still reported where it
//    happened;
//  - logs with the log fields of the calling thread (a probe's target, say),
//    taken now: a thread that serves many requests is started from one
//    that carries none;
//  - logs at error, naming the thread, an exception that leaves `fn`, which
//    would otherwise end the process; `fn` catches what it must answer for.
// Fails with the system's reason (e.g. "Resource temporarily unavailable")
// when no thread can be had; the caller says what the thread was for. The
// thread is joinable: the caller joins or detaches it.
Result<std::thread> StartWorkerThread(std::string name, std::function<void()> fn);

// Names the calling thread `name` (cut as above) until destroyed, then gives
// it back its own name: a pool's thread shows what it works on while it does.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(const std::string& name);
  ~ScopedThreadName();
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  char previous_[16] = {};
};

}  // namespace platform
