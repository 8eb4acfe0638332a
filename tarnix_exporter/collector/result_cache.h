// ResultCache: the last result of each scraper that has a minimum interval
// (an IntervalScraper), per target, refreshed in the background.
//
// A scrape asks for a scraper's result with Begin, waits at most until its
// own deadline with Wait, and takes what is there with Take:
//
//   ResultCache::Ticket ticket = cache->Begin(dsn, scraper);  // may start a refresh
//   cache->Wait(ticket, deadline);                            // never past the deadline
//   Served served = cache->Take(ticket);                      // fresh, last good, or nothing
//
// A scrape that cannot reach the node asks with Find instead, which never
// starts a refresh, and takes what is kept.
//
// What a caller can rely on:
//  - Within the scraper's interval since the last refresh ended, whether it
//    succeeded or not, what the cache holds is served and the node is not
//    asked.
//  - Otherwise one refresh runs, at most one at a time per scraper and target.
//    A scrape that holds a result within the scraper's maximum age does not
//    wait for it: the refresh lands for a later scrape. Only scrapes that have
//    nothing to serve wait, for the same refresh, so concurrent scrapes cause
//    one query.
//  - A refresh runs on a thread of the cache and holds one node connection
//    of its own (never the scrape's pool, which closes when the scrape
//    ends). It is bounded by the refresh timeout, after which its statement
//    is cut and stopped on the node as the pool's deadline does. So the node
//    connections refreshes add are at most one per scraper with an interval
//    and target cached.
//  - A failed refresh keeps the last good result in service until it is older
//    than the scraper's maximum age; then it is dropped and nothing is
//    served. A scraper whose failures are scoped to parts of its output
//    (Scraper::ServesPartialResults) has what its failed refresh sent, if
//    anything, served as its new result, still counted as a failure. Each failed refresh is reported (Served::error) to exactly one
//    Take, so that it is counted once, however many scrapes see it.
//  - One result per scraper and target, at most `max_targets` targets besides
//    the pinned one; the least recently asked-for target is forgotten first
//    (its refreshes are cancelled).
//
// Thread-safe. The destructor cancels the running refreshes and joins their
// threads; a refresh thread never holds a reference to the cache's owner, so
// the last owner can be any thread but a refresh's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/cancel.h"
#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/metrics/collector.h"
#include "tarnix_exporter/collector/collector.h"
// Every caller of the cache hands it IntervalScrapers.
#include "tarnix_exporter/collector/interval_scraper.h"

namespace tarnix::collector {

// What one successful refresh left. Immutable once made, shared by every
// scrape that serves it.
struct CachedResult {
  std::vector<platform::metrics::ConstMetric> series;
  // Series the scraper could not make; served as the failures they were.
  std::vector<platform::Error> failed_series;
  std::chrono::steady_clock::time_point taken;  // when the refresh ended
  double seconds = 0;                           // how long its scraper ran
  uint64_t refresh = 0;                         // which refresh of its entry made it
};

// What a scrape is served for one scraper.
struct Served {
  // Null when there is nothing young enough to serve.
  std::shared_ptr<const CachedResult> result;
  // Seconds since the last good result was taken, also once it is too old
  // to serve; 0 when the refresh this scrape waited for made it. Valid when
  // has_age: there ever was a result.
  double age_seconds = 0;
  bool has_age = false;
  // The last refresh succeeded and its result is served.
  bool success = false;
  // The failure of a refresh that no scrape has reported yet; "" otherwise.
  std::string new_error;
  // Why nothing is served, when result is null; for the log.
  std::string why_absent;
};

struct ResultCacheOptions {
  // Bounds a refresh's work on the node, in real time whatever `now` says.
  std::chrono::milliseconds refresh_timeout = std::chrono::minutes(5);
  // Targets kept besides `pinned_target`. REQUIRES: >= 1.
  size_t max_targets = 1000;
  // Never forgotten: the connection string of the exporter's own node.
  std::string pinned_target;
  // Where every age, interval and maximum age is read from; tests drive it.
  // Called from scrapes and refresh threads at once, with the cache's locks
  // held, so it must be thread-safe and never block. REQUIRES: non-empty.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class ResultCache {
 private:
  struct Entry;

 public:
  explicit ResultCache(ResultCacheOptions options);
  ~ResultCache() EXCLUDES(mu_);
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // A scrape's claim on one scraper's result for one target.
  class Ticket {
   public:
    // False for a Find that found nothing kept.
    bool found() const { return entry_ != nullptr; }

   private:
    friend class ResultCache;
    std::shared_ptr<Entry> entry_;
    const IntervalScraper* scraper_ = nullptr;
    uint64_t running_ = 0;  // the refresh running when it was made; 0: none
    uint64_t awaited_ = 0;  // running_ when there is nothing young enough to serve; 0: none
  };

  // `target` is the connection string the refresh logs in with; it also
  // names the target. Starts a refresh unless the last one ended within the
  // scraper's interval or one is running.
  Ticket Begin(const std::string& target, const IntervalScraper& scraper) EXCLUDES(mu_);
  // What is kept for the scraper and target, without starting a refresh nor
  // making the target more recent; not found() when nothing is.
  Ticket Find(const std::string& target, const IntervalScraper& scraper) EXCLUDES(mu_);
  // Waits until the refresh the ticket found or started has ended, or until
  // `deadline`, whichever comes first. Returns at once when there is none,
  // or when the ticket has a result young enough to serve.
  void Wait(const Ticket& ticket, const platform::Deadline& deadline) EXCLUDES(mu_);
  // The same, but also for a ticket that has a result to serve: for a caller
  // that must see a background refresh land (a test) rather than answer.
  void WaitForRefresh(const Ticket& ticket, const platform::Deadline& deadline) EXCLUDES(mu_);
  // What to serve now. Drops (and logs once) a result older than the
  // scraper's maximum age.
  Served Take(const Ticket& ticket) EXCLUDES(mu_);

  // Targets with entries now, the pinned one included.
  size_t Targets() const EXCLUDES(mu_);
  // Refresh threads not yet joined.
  size_t Threads() const EXCLUDES(mu_);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  struct Target {
    std::map<std::string, std::shared_ptr<Entry>> entries;  // by scraper name
    std::list<std::string>::iterator recent;                // in recent_
  };

  // Starts the refresh of `entry`; entry->running is set.
  void StartRefresh(const std::string& target, const IntervalScraper& scraper,
                    const std::shared_ptr<Entry>& entry) REQUIRES(mu_);
  // The body of a refresh thread: runs `scraper`, then ends the refresh.
  void Refresh(std::string target, std::shared_ptr<const Scraper> scraper, std::string label,
               std::shared_ptr<Entry> entry, uint64_t refresh,
               std::shared_ptr<platform::Canceller> cancel, Worker* worker) EXCLUDES(mu_);
  // Runs `scraper` on a connection of its own to `target` into `sink`;
  // *address is the node's address once its connection string parsed.
  platform::Error RunScraper(const std::string& target, const Scraper& scraper,
                             const std::shared_ptr<platform::Canceller>& cancel,
                             platform::metrics::MetricSink& sink, std::string* address) const;
  // Waits, up to `deadline`, until refresh number `refresh` of `entry` has
  // ended or is no longer waited for; 0: returns at once.
  static void WaitForEnd(Entry& entry, uint64_t refresh, const platform::Deadline& deadline);
  // Forgets the least recently asked-for targets beyond the bound.
  void EvictLocked() REQUIRES(mu_);
  // Moves finished workers into *done, to be joined without the lock.
  void ReapLocked(std::list<Worker>* done) REQUIRES(mu_);

  const ResultCacheOptions options_;
  // Fires at destruction; every refresh's canceller is its child.
  const std::shared_ptr<platform::Canceller> stop_;
  mutable platform::Mutex mu_;
  platform::CondVar ended_;
  std::map<std::string, Target> targets_ GUARDED_BY(mu_);
  std::list<std::string> recent_ GUARDED_BY(mu_);  // most recent first; not the pinned target
  std::list<Worker> workers_ GUARDED_BY(mu_);
};

}  // namespace tarnix::collector
