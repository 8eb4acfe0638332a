#include "platform/base/thread.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <utility>

#include "platform/log/fields.h"
#include "platform/log/log.h"

namespace platform {
namespace {

void BlockAsynchronousSignals() {
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

Result<std::thread> StartWorkerThread(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name = std::move(name), fn = std::move(fn), fields = log::CurrentFields()] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      BlockAsynchronousSignals();
      const log::ScopedFields log_fields(fields);
      try {
        fn();
      } catch (const std::exception& e) {
        LOG_ERROR("Thread " + name + " stopped by an unexpected failure; its work was abandoned: " + e.what());
      } catch (...) {
        LOG_ERROR("Thread " + name + " stopped by an unexpected failure; its work was abandoned");
      }
    });
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

ScopedThreadName::ScopedThreadName(const std::string& name) {
  pthread_getname_np(pthread_self(), previous_, sizeof previous_);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

ScopedThreadName::~ScopedThreadName() { pthread_setname_np(pthread_self(), previous_); }

}  // namespace platform
