// Fields: key-value pairs that every log line of the current thread carries
// while a scope lives, so that the lines written while serving one request
// say which request it was (a probe's target, say) without each logging call
// passing it.
//
//   log::ScopedFields scope({{"target", "10.0.0.7:3306"}});
//   LOG_ERROR("Error pinging tarnix: ...");
//   // time=... level=error source=... msg="Error pinging tarnix: ..." target=10.0.0.7:3306
//   // {"level":"error","msg":"...","source":"...","target":"10.0.0.7:3306","time":"..."}
//
// Fields follow the thread, not the work: a thread started for the request
// takes them along, as platform::StartWorkerThread does.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::log {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds `fields` after those of enclosing scopes on this thread, until
// destroyed. Keys are written as given: use lower-case words with "_", and
// none of "time", "level", "source" and "msg".
class ScopedFields {
 public:
  explicit ScopedFields(const Fields& fields);
  ~ScopedFields();
  ScopedFields(const ScopedFields&) = delete;
  ScopedFields& operator=(const ScopedFields&) = delete;

 private:
  size_t restore_size_;
};

// The fields in force on this thread, outermost first.
Fields CurrentFields();

}  // namespace platform::log
