#include "tarnix_exporter/collector/result_cache.h"

#include <exception>
#include <optional>
#include <utility>

#include "platform/base/duration.h"
#include "platform/base/thread.h"
#include "platform/log/log.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/node/request_pool.h"

namespace tarnix::collector {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string FormatSeconds(Clock::duration d) {
  return platform::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Keeps what a refresh's scraper sends, to be served later.
class CollectingSink : public platform::metrics::MetricSink {
 public:
  void Send(platform::metrics::ConstMetric metric) override EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    series_.push_back(std::move(metric));
  }
  void Send(platform::Result<platform::metrics::ConstMetric> metric) override EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    if (metric.ok()) {
      series_.push_back(std::move(metric).value());
    } else {
      failed_.push_back(metric.error());
    }
  }
  bool Empty() EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    return series_.empty() && failed_.empty();
  }
  // Moves everything sent into a result of refresh `refresh`, without the
  // vectors' spare room: a result may be kept for a long time, for each of
  // many targets.
  std::shared_ptr<const CachedResult> Keep(Clock::time_point taken, Clock::duration ran,
                                           uint64_t refresh) EXCLUDES(mu_) {
    auto result = std::make_shared<CachedResult>();
    platform::MutexLock lock(&mu_);
    series_.shrink_to_fit();
    result->series = std::move(series_);
    result->failed_series = std::move(failed_);
    result->taken = taken;
    result->seconds = Seconds(ran);
    result->refresh = refresh;
    return result;
  }

 private:
  platform::Mutex mu_;
  std::vector<platform::metrics::ConstMetric> series_ GUARDED_BY(mu_);
  std::vector<platform::Error> failed_ GUARDED_BY(mu_);
};

}  // namespace

// One scraper's result for one target.
struct ResultCache::Entry {
  platform::Mutex mu;
  platform::CondVar changed;
  // The scraper whose results these are; a scraper replaced under the same
  // name (a re-read custom collector) starts afresh.
  const Scraper* definition GUARDED_BY(mu) = nullptr;
  std::shared_ptr<const CachedResult> result GUARDED_BY(mu);
  // When the last result was taken; kept after the result is dropped, so
  // that its age goes on growing.
  std::optional<Clock::time_point> last_taken GUARDED_BY(mu);
  uint64_t started GUARDED_BY(mu) = 0;  // number of the last refresh started
  uint64_t ended GUARDED_BY(mu) = 0;    // number of the last refresh ended
  bool running GUARDED_BY(mu) = false;
  bool any_ended GUARDED_BY(mu) = false;
  Clock::time_point last_ended_at GUARDED_BY(mu);
  bool last_ok GUARDED_BY(mu) = false;
  std::string last_error GUARDED_BY(mu);
  bool error_reported GUARDED_BY(mu) = true;
  std::shared_ptr<platform::Canceller> cancel GUARDED_BY(mu);  // of the running refresh

  // Forgets everything of the scraper it held and stops its refresh: the
  // results of `fresh` start afresh.
  void Restart(const Scraper* fresh) REQUIRES(mu) {
    if (cancel) cancel->Cancel();
    definition = fresh;
    result.reset();
    last_taken.reset();
    running = false;
    any_ended = false;
    error_reported = true;
    cancel.reset();
  }

  // Records that refresh number `refresh` ended at `end` with `err`, leaving
  // `made` (null: nothing to serve, the last good result stays), and wakes
  // its waiters. A refresh the entry no longer waits for (its scraper was
  // replaced meanwhile) changes nothing.
  void EndRefresh(uint64_t refresh, Clock::time_point end, const platform::Error& err,
                  std::shared_ptr<const CachedResult> made) REQUIRES(mu) {
    if (started == refresh && running) {
      running = false;
      ended = refresh;
      any_ended = true;
      last_ended_at = end;
      cancel.reset();
      if (made) {
        result = std::move(made);
        last_taken = end;
      }
      last_ok = err.ok();
      if (!err.ok()) {
        last_error = err.message();
        error_reported = false;
      }
    }
    changed.SignalAll();
  }
};

ResultCache::ResultCache(ResultCacheOptions options)
    : options_(std::move(options)), stop_(std::make_shared<platform::Canceller>()) {}

ResultCache::~ResultCache() {
  stop_->Cancel();
  std::list<Worker> all;
  {
    platform::MutexLock lock(&mu_);
    all.swap(workers_);
  }
  // A refresh stopped mid-statement still kills it on the node first, which
  // its pool bounds to a second.
  for (Worker& w : all) w.thread.join();
}

void ResultCache::ReapLocked(std::list<Worker>* done) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) done->splice(done->end(), workers_, it);
    it = next;
  }
}

void ResultCache::EvictLocked() {
  while (recent_.size() > options_.max_targets) {
    auto it = targets_.find(recent_.back());
    if (it != targets_.end()) {
      for (auto& [name, entry] : it->second.entries) {
        platform::MutexLock lock(&entry->mu);
        if (entry->cancel) entry->cancel->Cancel();
      }
      targets_.erase(it);
    }
    recent_.pop_back();
  }
}

ResultCache::Ticket ResultCache::Begin(const std::string& target, const IntervalScraper& scraper) {
  std::list<Worker> done;
  Ticket ticket;
  ticket.scraper_ = &scraper;
  {
    platform::MutexLock lock(&mu_);
    ReapLocked(&done);
    auto [it, inserted] = targets_.try_emplace(target);
    if (target != options_.pinned_target) {
      if (inserted) {
        recent_.push_front(target);
        it->second.recent = recent_.begin();
      } else {
        recent_.splice(recent_.begin(), recent_, it->second.recent);
      }
    }
    std::shared_ptr<Entry>& slot = it->second.entries[scraper.Name()];
    if (!slot) slot = std::make_shared<Entry>();
    ticket.entry_ = slot;
    {
      platform::MutexLock entry_lock(&slot->mu);
      if (slot->definition != scraper.inner().get()) slot->Restart(scraper.inner().get());
      // The interval holds for failed refreshes too: a statement that fails
      // because the node is busy must not be sent again at every scrape.
      const Clock::time_point now = options_.now();
      const bool due = !slot->any_ended || now - slot->last_ended_at >= scraper.interval();
      if (due && !slot->running) StartRefresh(target, scraper, slot);
      // A result young enough to serve is served now; the refresh lands for
      // a later scrape.
      const bool usable = slot->result && now - slot->result->taken <= scraper.max_age();
      if (slot->running) ticket.running_ = slot->started;
      if (!usable) ticket.awaited_ = ticket.running_;
    }
    if (inserted) EvictLocked();
  }
  for (Worker& w : done) w.thread.join();
  return ticket;
}

ResultCache::Ticket ResultCache::Find(const std::string& target, const IntervalScraper& scraper) {
  Ticket ticket;
  ticket.scraper_ = &scraper;
  platform::MutexLock lock(&mu_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return ticket;
  auto entry = it->second.entries.find(scraper.Name());
  if (entry == it->second.entries.end()) return ticket;
  {
    platform::MutexLock entry_lock(&entry->second->mu);
    if (entry->second->definition != scraper.inner().get()) return ticket;
  }
  ticket.entry_ = entry->second;
  return ticket;
}

void ResultCache::StartRefresh(const std::string& target, const IntervalScraper& scraper,
                               const std::shared_ptr<Entry>& entry) {
  entry->mu.AssertHeld();
  const uint64_t refresh = ++entry->started;
  entry->running = true;
  entry->cancel = platform::Canceller::ChildOf(stop_);
  workers_.emplace_back();
  Worker* worker = &workers_.back();
  auto thread = platform::StartWorkerThread(
      "refresh", [this, target, inner = scraper.inner(), label = ScraperLabel(scraper), entry, refresh,
                  cancel = entry->cancel, worker] { Refresh(target, inner, label, entry, refresh, cancel, worker); });
  if (thread.ok()) {
    worker->thread = std::move(*thread);
  } else {
    // No thread to be had: this refresh fails, the last good result stays.
    workers_.pop_back();
    entry->EndRefresh(refresh, options_.now(),
                      platform::Error("cannot start its refresh: " + thread.error().message()), nullptr);
    LogScrapeError(ScraperLabel(scraper), entry->last_error);
  }
}

platform::Error ResultCache::RunScraper(const std::string& target, const Scraper& scraper,
                                       const std::shared_ptr<platform::Canceller>& cancel,
                                       platform::metrics::MetricSink& sink, std::string* address) const {
  // A scraper that throws fails its refresh as one that errs does.
  try {
    // One connection of its own, closed when the refresh ends: the scrape
    // that started it may have answered long ago.
    auto pool = node::RequestPool::Open(
        target, node::RequestBounds{platform::Deadline::After(options_.refresh_timeout), cancel});
    if (!pool.ok()) return pool.error();
    *address = (*pool)->config().addr;
    return scraper.Scrape(**pool, sink);
  } catch (const std::exception& e) {
    return platform::Error(e.what());
  } catch (...) {
    return platform::Error("unknown failure");
  }
}

void ResultCache::Refresh(std::string target, std::shared_ptr<const Scraper> scraper, std::string label,
                          std::shared_ptr<Entry> entry, uint64_t refresh,
                          std::shared_ptr<platform::Canceller> cancel, Worker* worker) {
  const Clock::time_point start = options_.now();
  CollectingSink sink;
  std::string address;
  platform::Error err = RunScraper(target, *scraper, cancel, sink, &address);
  const Clock::time_point end = options_.now();

  if (!err.ok()) {
    if (stop_->cancelled()) {
      LOG_DEBUG("refresh of " + label + " for " + address + " stopped: the exporter is stopping");
    } else if (cancel->cancelled()) {
      LOG_DEBUG("refresh of " + label + " for " + address + " stopped: its target left the cache");
    } else {
      std::string message = err.message();
      if (platform::IsDeadlineExceeded(err)) {
        message += " (--collect.refresh-timeout=" +
                   platform::FormatDuration(options_.refresh_timeout) + ")";
      }
      err = platform::Error(message);
      LogScrapeError(label, message + " (background refresh for " + address + ")");
    }
  }

  // What a scraper with scoped failures sent is its healthy part; one that
  // sent nothing keeps the last good result instead.
  const bool partial = !err.ok() && scraper->ServesPartialResults() && !cancel->cancelled() && !sink.Empty();
  std::shared_ptr<const CachedResult> made;
  if (err.ok() || partial) made = sink.Keep(end, end - start, refresh);
  {
    platform::MutexLock lock(&entry->mu);
    entry->EndRefresh(refresh, end, err, std::move(made));
  }
  platform::MutexLock lock(&mu_);
  worker->done = true;
}

void ResultCache::Wait(const Ticket& ticket, const platform::Deadline& deadline) {
  if (ticket.awaited_ != 0) WaitForEnd(*ticket.entry_, ticket.awaited_, deadline);
}

void ResultCache::WaitForRefresh(const Ticket& ticket, const platform::Deadline& deadline) {
  if (ticket.running_ != 0) WaitForEnd(*ticket.entry_, ticket.running_, deadline);
}

void ResultCache::WaitForEnd(Entry& entry, uint64_t refresh, const platform::Deadline& deadline) {
  platform::MutexLock lock(&entry.mu);
  auto over = [&entry, refresh] {
    entry.mu.AssertHeld();
    return entry.ended >= refresh || entry.started != refresh || !entry.running;
  };
  if (deadline.is_set()) {
    entry.changed.WaitUntil(&entry.mu, deadline.when(), over);
  } else {
    entry.changed.Wait(&entry.mu, over);
  }
}

Served ResultCache::Take(const Ticket& ticket) {
  Served served;
  if (!ticket.found()) {
    served.why_absent = "no result to serve";
    return served;
  }
  Entry& entry = *ticket.entry_;
  const std::string label = ScraperLabel(*ticket.scraper_);
  platform::MutexLock lock(&entry.mu);
  const Clock::time_point now = options_.now();
  if (entry.result && now - entry.result->taken > ticket.scraper_->max_age()) {
    LogScrapeError(label, "its last good result, taken " + FormatSeconds(now - entry.result->taken) +
                              " ago, is older than its maximum age " +
                              platform::FormatDuration(ticket.scraper_->max_age()) +
                              " (--collect.max-age); its series are left out until a refresh succeeds");
    entry.result.reset();
  }
  if (entry.result) {
    served.result = entry.result;
    served.age_seconds = entry.result->refresh == ticket.awaited_ ? 0 : Seconds(now - entry.result->taken);
    served.has_age = true;
  } else if (entry.running) {
    served.why_absent = "no result to serve yet: its refresh is still running";
  } else if (entry.any_ended && !entry.last_ok) {
    served.why_absent = "no result to serve: its last refresh failed";
  } else {
    served.why_absent = "no result to serve";
  }
  if (!served.has_age && entry.last_taken) {
    served.age_seconds = Seconds(now - *entry.last_taken);
    served.has_age = true;
  }
  served.success = served.result != nullptr && entry.last_ok;
  if (entry.any_ended && !entry.last_ok && !entry.error_reported) {
    served.new_error = entry.last_error;
    entry.error_reported = true;
  }
  return served;
}

size_t ResultCache::Targets() const {
  platform::MutexLock lock(&mu_);
  return targets_.size();
}

size_t ResultCache::Threads() const {
  platform::MutexLock lock(&mu_);
  return workers_.size();
}

}  // namespace tarnix::collector
