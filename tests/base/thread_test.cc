#include "platform/base/thread.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/log/fields.h"
#include "platform/log/log.h"

namespace platform {
namespace {

// What a worker finds itself started with, read from inside it.
struct Seen {
  std::string name;
  bool term_blocked = false;
  bool hup_blocked = false;
  bool segv_blocked = true;
  log::Fields fields;
};

TEST(StartWorkerThreadTest, NamesMasksAndCarriesTheCallersFields) {
  Seen seen;
  Result<std::thread> t = [&] {
    const log::ScopedFields scope(log::Fields{{"target", "127.0.0.1:3306"}});
    return StartWorkerThread("a-name-longer-than-fifteen", [&seen] {
      char name[16] = "";
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen.name = name;
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      seen.term_blocked = sigismember(&mask, SIGTERM) == 1;
      seen.hup_blocked = sigismember(&mask, SIGHUP) == 1;
      seen.segv_blocked = sigismember(&mask, SIGSEGV) == 1;
      seen.fields = log::CurrentFields();
    });
  }();
  ASSERT_TRUE(t.ok()) << t.error().message();
  t->join();
  EXPECT_EQ(seen.name, "a-name-longer-t");
  EXPECT_TRUE(seen.term_blocked);
  EXPECT_TRUE(seen.hup_blocked);
  EXPECT_FALSE(seen.segv_blocked) << "a crash must still be reported where it happened";
  EXPECT_EQ(seen.fields, (log::Fields{{"target", "127.0.0.1:3306"}}));
  EXPECT_TRUE(log::CurrentFields().empty()) << "the caller's scope ended with it";
}

// An exception that left a thread would end the process; here it is one
// error line that names the thread.
TEST(StartWorkerThreadTest, AnEscapingExceptionIsLoggedNotFatal) {
  ASSERT_TRUE(log::Configure("info", "logger:stderr").ok());
  for (bool standard : {true, false}) {
    ::testing::internal::CaptureStderr();
    Result<std::thread> t = StartWorkerThread("thrower", [standard] {
      if (standard) throw std::runtime_error("out of luck");
      throw 42;
    });
    ASSERT_TRUE(t.ok()) << t.error().message();
    t->join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
    EXPECT_NE(log.find("Thread thrower stopped by an unexpected failure"), std::string::npos) << log;
    EXPECT_EQ(log.find("out of luck") != std::string::npos, standard) << log;
  }
}

}  // namespace
}  // namespace platform
