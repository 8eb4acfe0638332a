// ScrapeFanOut: the scrapers of one request run side by side on one pool of
// the node, their series passed into the request's sink while the request
// waits for them, and that wait bounded by the request's deadline.
//
//   ScrapeFanOut fan_out(metrics.scrape_errors, ch, request_start);
//   for (const ScraperPtr& s : to_run) fan_out.Start(s, db);
//   fan_out.Wait(deadline, *cut);  // by the deadline, whatever the node does
//   if (fan_out.failed()) ...
//
// Each scraper that ends while the request waits sends its duration
// (counted from its Start, so a scraper queued for the connection behind
// another shows the wait) and success; a failed one is logged and counted
// in `errors` under its ScraperLabel. One still running at the deadline is
// counted failed there ("deadline exceeded after ..." the request's start)
// with its duration up to the cut, and `cut` fires so that its statement
// ends. It ends later on its own, and what it sends then is dropped: it
// holds the state it shares with the request, not the request.
//
// Used by the request's thread alone; the scrapers run on threads of their own.
#pragma once

#include <chrono>
#include <memory>

#include "platform/base/cancel.h"
#include "platform/base/deadline.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/value.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ScrapeFanOut {
 public:
  // Series go into `ch` until Wait returns.
  ScrapeFanOut(std::shared_ptr<platform::metrics::CounterVec> errors, platform::metrics::MetricSink& ch,
               std::chrono::steady_clock::time_point request_start);
  // Lets go of `ch` if Wait did not.
  ~ScrapeFanOut();
  ScrapeFanOut(const ScrapeFanOut&) = delete;
  ScrapeFanOut& operator=(const ScrapeFanOut&) = delete;

  // Starts `scraper` on `db`, which the scraper keeps alive until it ends.
  // A scraper that cannot be started fails at once; the others still run.
  // REQUIRES: Wait has not been called.
  void Start(ScraperPtr scraper, std::shared_ptr<platform::sql::Pool> db);

  // Returns once every scraper started has ended, or at `deadline`, having
  // fired `cut` and counted those still running as failed. REQUIRES: called
  // once, after the Starts.
  void Wait(const platform::Deadline& deadline, platform::Canceller& cut);

  // After Wait: some scraper failed, and (timed_out) the deadline or a
  // cancellation was why.
  bool failed() const;
  bool timed_out() const;

 private:
  struct State;
  class ForwardingSink;
  struct Outcome;

  // Runs `scraper`, come what may: an exception fails it as an error does.
  static Outcome Run(const Scraper& scraper, platform::sql::Pool& db, platform::metrics::MetricSink& ch);

  const std::shared_ptr<State> state_;
  const std::chrono::steady_clock::time_point request_start_;
};

}  // namespace tarnix::collector
