// RequestCap: a bound on the requests that run certain handlers at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/response.h"

namespace platform::http {

// Every handler wrapped by one RequestCap counts against the same bound:
// while `max` requests are inside them, one more is answered 503 at once,
// with a plain-text body that says the cap was reached, and `on_reject` is
// called (to count it). A `max` of 0 means no cap. Handlers not wrapped
// (a landing page) are never refused.
//
//   RequestCap cap(40, [&] { rejected->Inc(); });
//   router.Handle("/metrics", cap.Wrap(metrics_handler));
//
// Wrap is meant for start-up; the wrapped handlers may run on many threads,
// and they keep the cap's state alive.
class RequestCap {
 public:
  // `refusal`, when not empty, is the 503's body instead of the general one,
  // for a cap that can tell the client which setting it reached.
  RequestCap(size_t max, std::function<void()> on_reject, std::string refusal = "");

  Handler Wrap(Handler next) const;

  // Requests inside wrapped handlers now.
  size_t InFlight() const;
  // The cap; 0 for none.
  size_t Max() const { return state_->max; }

 private:
  struct State {
    size_t max;
    std::function<void()> on_reject;
    std::string refusal;
    std::atomic<size_t> in_flight{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
