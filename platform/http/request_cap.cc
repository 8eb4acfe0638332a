#include "platform/http/request_cap.h"

#include <string>
#include <utility>

namespace platform::http {

RequestCap::RequestCap(size_t max, std::function<void()> on_reject, std::string refusal)
    : state_(std::make_shared<State>()) {
  state_->max = max;
  state_->on_reject = std::move(on_reject);
  state_->refusal = refusal.empty() ? "Too many requests in progress: the cap of " + std::to_string(max) +
                                          " requests at once was reached. Try again later."
                                    : std::move(refusal);
}

Handler RequestCap::Wrap(Handler next) const {
  return [st = state_, next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (st->max == 0) return next(w, r);
    if (st->in_flight.fetch_add(1) >= st->max) {
      st->in_flight.fetch_sub(1);
      if (st->on_reject) st->on_reject();
      WriteError(w, st->refusal, 503);
      return;
    }
    // Released on every way out, an exception included.
    struct Release {
      State* st;
      ~Release() { st->in_flight.fetch_sub(1); }
    } release{st.get()};
    next(w, r);
  };
}

size_t RequestCap::InFlight() const { return state_->in_flight.load(); }

}  // namespace platform::http
