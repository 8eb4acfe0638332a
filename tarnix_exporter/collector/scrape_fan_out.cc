#include "tarnix_exporter/collector/scrape_fan_out.h"

#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/base/thread.h"
#include "platform/base/thread_annotations.h"
#include "tarnix_exporter/collector/exporter.h"

namespace tarnix::collector {
namespace {

namespace metrics = platform::metrics;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string FormatElapsed(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", Seconds(d));
  return text;
}

}  // namespace

// How one scraper ended. Faulty node data (logged at warn already) fails the
// scraper as an error does, counted once with it.
struct ScrapeFanOut::Outcome {
  std::string error;      // "" when the scraper itself succeeded
  bool deadline = false;  // the error was the deadline's or a cancellation's
  bool faulty_data = false;
};

// Shared by the request and its scrapers, each of which holds it.
struct ScrapeFanOut::State {
  struct Started {
    std::string label;
    Clock::time_point start;
    ScraperPtr scraper;
    std::shared_ptr<platform::sql::Pool> db;
    bool ended = false;
  };

  State(std::shared_ptr<metrics::CounterVec> errors, metrics::MetricSink* sink)
      : errors(std::move(errors)), sink(sink) {}

  // Records the end of scraper `index`; sends its duration and success
  // unless the request has answered, which counted it already.
  void Finish(size_t index, const Outcome& outcome) EXCLUDES(mu);

  const std::shared_ptr<metrics::CounterVec> errors;
  platform::Mutex mu;
  platform::CondVar changed;
  metrics::MetricSink* sink GUARDED_BY(mu);  // null once the request answered
  std::vector<Started> started GUARDED_BY(mu);  // in order of Start
  size_t next GUARDED_BY(mu) = 0;               // the first not yet begun
  size_t lanes GUARDED_BY(mu) = 0;              // lane jobs submitted and not yet ended
  size_t running GUARDED_BY(mu) = 0;            // started and not ended
  bool failed GUARDED_BY(mu) = false;
  bool timed_out GUARDED_BY(mu) = false;
};

// A scraper's view of the request's sink: series pass straight on while the
// request waits, and are dropped once it has answered.
class ScrapeFanOut::ForwardingSink : public metrics::MetricSink {
 public:
  explicit ForwardingSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Send(metrics::ConstMetric metric) override {
    platform::MutexLock lock(&state_->mu);
    if (state_->sink != nullptr) state_->sink->Send(std::move(metric));
  }
  void Send(platform::Result<metrics::ConstMetric> metric) override {
    platform::MutexLock lock(&state_->mu);
    if (state_->sink != nullptr) state_->sink->Send(std::move(metric));
  }
  // A batch passes on under one hold of the lock, as a batch was sent.
  void SendAll(std::span<metrics::ConstMetric> metrics) override {
    platform::MutexLock lock(&state_->mu);
    if (state_->sink != nullptr) state_->sink->SendAll(metrics);
  }

 private:
  std::shared_ptr<State> state_;
};

void ScrapeFanOut::State::Finish(size_t index, const Outcome& outcome) {
  platform::MutexLock lock(&mu);
  Started& s = started[index];
  s.ended = true;
  --running;
  changed.SignalAll();
  // Duration and success are sent under the lock, as the answer's count of
  // the unfinished is, so never twice.
  if (sink == nullptr) return;
  SendScrapeDuration(*sink, s.label, Seconds(Clock::now() - s.start));
  const bool success = outcome.error.empty() && !outcome.faulty_data;
  SendScrapeSuccess(*sink, s.label, success);
  if (success) return;
  if (!outcome.error.empty()) LogScrapeError(s.label, outcome.error);
  errors->WithLabelValues({s.label}).Inc();
  failed = true;
  if (outcome.deadline) timed_out = true;
}

ScrapeFanOut::ScrapeFanOut(platform::WorkerPool& workers, std::shared_ptr<metrics::CounterVec> errors,
                           metrics::MetricSink& ch, Clock::time_point request_start)
    : workers_(workers), state_(std::make_shared<State>(std::move(errors), &ch)), request_start_(request_start) {}

ScrapeFanOut::~ScrapeFanOut() {
  platform::MutexLock lock(&state_->mu);
  state_->sink = nullptr;
}

ScrapeFanOut::Outcome ScrapeFanOut::Run(const Scraper& scraper, platform::sql::Pool& db,
                                        metrics::MetricSink& ch) {
  try {
    Outcome outcome;
    platform::Error err = ScrapeChecked(scraper, db, ch, &outcome.faulty_data);
    if (!err.ok()) {
      outcome.error = err.message();
      outcome.deadline = platform::IsDeadlineExceeded(err) || platform::IsCancelled(err);
    }
    return outcome;
  } catch (const std::exception& e) {
    return Outcome{e.what()};
  } catch (...) {
    return Outcome{"unknown failure"};
  }
}

void ScrapeFanOut::Start(ScraperPtr scraper, std::shared_ptr<platform::sql::Pool> db) {
  {
    platform::MutexLock lock(&state_->mu);
    const std::string label = ScraperLabel(*scraper);
    state_->started.push_back({label, Clock::now(), std::move(scraper), std::move(db)});
    ++state_->running;
    if (state_->lanes == kLanes) return;
    ++state_->lanes;
  }
  workers_.Submit([state = state_] { RunLane(state); });
}

void ScrapeFanOut::RunLane(const std::shared_ptr<State>& state) {
  // An operator, and the tests, tell a worker busy with a request's scrapers
  // by its name, as they told the scraper threads before.
  const platform::ScopedThreadName name("scraper");
  ForwardingSink sink(state);
  for (;;) {
    size_t index = 0;
    ScraperPtr scraper;
    std::shared_ptr<platform::sql::Pool> db;
    {
      platform::MutexLock lock(&state->mu);
      // Once answered, what is left was counted failed at the deadline.
      if (state->sink == nullptr || state->next == state->started.size()) {
        --state->lanes;
        return;
      }
      index = state->next++;
      scraper = state->started[index].scraper;
      db = state->started[index].db;
    }
    state->Finish(index, Run(*scraper, *db, sink));
  }
}

void ScrapeFanOut::Wait(const platform::Deadline& deadline, platform::Canceller& cut) {
  State& state = *state_;
  platform::MutexLock lock(&state.mu);
  auto all_done = [&state] {
    state.mu.AssertHeld();
    return state.running == 0;
  };
  if (deadline.is_set()) {
    state.changed.WaitUntil(&state.mu, deadline.when(), all_done);
  } else {
    state.changed.Wait(&state.mu, all_done);
  }
  metrics::MetricSink& ch = *state.sink;
  state.sink = nullptr;
  if (state.running == 0) return;
  // The deadline came first: the answer goes out now with what was gathered.
  cut.Cancel();
  const Clock::time_point now = Clock::now();
  const std::string elapsed = FormatElapsed(now - request_start_);
  for (const State::Started& s : state.started) {
    if (s.ended) continue;
    LogScrapeError(s.label, "deadline exceeded after " + elapsed);
    state.errors->WithLabelValues({s.label}).Inc();
    // The slowest scraper, or one queued for the connection behind it, is
    // the one a duration panel must show.
    SendScrapeDuration(ch, s.label, Seconds(now - s.start));
    SendScrapeSuccess(ch, s.label, false);
  }
  state.failed = true;
  state.timed_out = true;
}

platform::WorkerPool& DefaultScrapeWorkers() {
  // Never destroyed: a worker may still be on a scraper cut at its deadline
  // when the process ends, and joining it would hold up the exit.
  static platform::NoDestructor<platform::WorkerPool> workers(platform::WorkerPoolOptions{
      "scrape-worker", ScrapeFanOut::WorkersFor(32), ScrapeFanOut::kLanes, std::chrono::seconds(1)});
  return *workers;
}

bool ScrapeFanOut::failed() const {
  platform::MutexLock lock(&state_->mu);
  return state_->failed;
}

bool ScrapeFanOut::timed_out() const {
  platform::MutexLock lock(&state_->mu);
  return state_->timed_out;
}

}  // namespace tarnix::collector
