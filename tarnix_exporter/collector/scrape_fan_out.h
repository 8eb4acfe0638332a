// ScrapeFanOut: the scrapers of one request run side by side on one pool of
// the node, their series passed into the request's sink while the request
// waits for them, and that wait bounded by the request's deadline.
//
//   ScrapeFanOut fan_out(workers, metrics.scrape_errors, ch, request_start);
//   for (const ScraperPtr& s : to_run) fan_out.Start(s, db);
//   fan_out.Wait(deadline, *cut);  // by the deadline, whatever the node does
//   if (fan_out.failed()) ...
//
// The scrapers run on `workers`, the pool every request shares, at most
// kLanes of a request's at once: the request's pool has one connection, so
// more would only wait for it on workers that other requests could use.
//
// Each scraper that ends while the request waits sends its duration
// (counted from its Start, so a scraper queued for the connection behind
// another shows the wait) and success; a failed one is logged and counted
// in `errors` under its ScraperLabel. One still running at the deadline, or
// not yet begun, is counted failed there ("deadline exceeded after ..." the
// request's start) with its duration up to the cut, and `cut` fires so that
// the statement running ends. Those not begun never run; the running one
// ends on its own soon after (the cut closes its socket), and what it sends
// then is dropped: it holds the state it shares with the request, not the
// request.
//
// Used by the request's thread alone.
#pragma once

#include <chrono>
#include <memory>

#include "platform/base/cancel.h"
#include "platform/base/deadline.h"
#include "platform/base/worker_pool.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/value.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/collector/collector.h"

namespace tarnix::collector {

class ScrapeFanOut {
 public:
  // A request's scrapers at once: one on the connection, the next ready to
  // take it.
  static constexpr size_t kLanes = 2;
  // The threads a pool needs so that `scrapes` requests at once never wait
  // for one while none is cut.
  static constexpr size_t WorkersFor(size_t scrapes) { return scrapes * kLanes; }

  // Series go into `ch` until Wait returns. `workers` outlives every job
  // submitted to it.
  ScrapeFanOut(platform::WorkerPool& workers, std::shared_ptr<platform::metrics::CounterVec> errors,
               platform::metrics::MetricSink& ch, std::chrono::steady_clock::time_point request_start);
  // Lets go of `ch` if Wait did not.
  ~ScrapeFanOut();
  ScrapeFanOut(const ScrapeFanOut&) = delete;
  ScrapeFanOut& operator=(const ScrapeFanOut&) = delete;

  // Queues `scraper` to run on `db`, which the scraper keeps alive until it
  // ends. REQUIRES: Wait has not been called.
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
  // One worker's share of the request: runs the queued scrapers one after
  // another until none is left or the request has answered.
  static void RunLane(const std::shared_ptr<State>& state);

  platform::WorkerPool& workers_;
  const std::shared_ptr<State> state_;
  const std::chrono::steady_clock::time_point request_start_;
};

// A pool for the scrapes of a process that was given none (tests, tools):
// made on first use, small, never destroyed.
platform::WorkerPool& DefaultScrapeWorkers();

}  // namespace tarnix::collector
