// RequestScrape: the scrape of one metrics request (the metrics path's or a
// probe's), gathered as a collector of that request's registry; and Metrics,
// the exporter's own health metrics shared by every request of the process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/worker_pool.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/value.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/collector/collector.h"
#include "tarnix_exporter/collector/result_cache.h"
#include "tarnix_exporter/role.h"

namespace tarnix::collector {

// The self-metrics. Made once at start-up; the objects are safe for
// concurrent updates, so every request's scrape updates the same series.
struct Metrics {
  std::shared_ptr<platform::metrics::Counter> total_scrapes;     // tarnix_exporter_scrapes_total
  std::shared_ptr<platform::metrics::CounterVec> scrape_errors;  // tarnix_exporter_scrape_errors_total
  std::shared_ptr<platform::metrics::Gauge> last_scrape_error;   // tarnix_exporter_last_scrape_error
  std::shared_ptr<platform::metrics::Gauge> tarnix_up;           // tarnix_up
  std::shared_ptr<platform::metrics::Counter> scrape_timeouts;   // tarnix_exporter_scrape_timeouts_total
};

// All start at 0.
Metrics NewMetrics();

// The description of tarnix_exporter_collector_duration_seconds{collector}.
// Call once during start-up so that it exists before the first request.
const platform::metrics::DescPtr& ScrapeDurationDesc();
// tarnix_exporter_collector_success{collector}: 1 when that scraper (or the
// connection) finished without error in this scrape; for a scraper served
// from its cache, whether its last refresh did and its result is served.
const platform::metrics::DescPtr& ScrapeSuccessDesc();
// tarnix_exporter_collector_age_seconds{collector}: the age of the result
// served for a scraper with a minimum interval; 0 when it ran in this scrape.
const platform::metrics::DescPtr& CollectorAgeDesc();
// tarnix_node_info{role, port, cluster_id}: 1, on every answer whose role
// query succeeded.
const platform::metrics::DescPtr& NodeInfoDesc();

// One series of ScrapeDurationDesc / ScrapeSuccessDesc for `label` (a
// ScraperLabel, or "connection").
void SendScrapeDuration(platform::metrics::MetricSink& ch, const std::string& label, double seconds);
void SendScrapeSuccess(platform::metrics::MetricSink& ch, const std::string& label, bool success);

// Makes the error counter of every scraper in `scrapers` exist, at 0, so
// that the first error is an increase.
void StartErrorCounts(const Metrics& metrics, const std::vector<ScraperPtr>& scrapers);

// The scrape of one metrics request: call ReadNodeFacts, then let a registry
// gather it (Collect runs the whole scrape). Used by one request at a time;
// the pool it opens (node/request_pool.h) is closed when its scrape ends.
//
// Everything the request does on the node ends by `deadline`: connecting,
// the role and cluster-id queries, the ping and the scrapers. The scrapers
// run side by side on `workers`, the pool every request shares, or
// DefaultScrapeWorkers when null (scrape_fan_out.h): one still running then
// is counted
// failed ("deadline exceeded after ..."), its statement is cut and stopped on
// the node, and Collect returns at once with what was gathered; the scraper
// ends on its own later and its further series are discarded.
// `request_cancel` firing (the client left, the shutdown ran out of time)
// ends it the same way at once.
//
// A scraper with a minimum interval (an IntervalScraper) is not run by the
// scrape: its cache serves it (result_cache.h), keyed by the connection
// string, waiting for a refresh, at most until the deadline, only when it
// has no result to serve. When the node cannot be reached, the cached
// scrapers still serve their last good results until their maximum age,
// with collector_success 0 and a growing age.
//
// A scraper cut at the deadline still has its duration, up to the cut.
class RequestScrape : public platform::metrics::Collector {
 public:
  RequestScrape(std::string dsn, std::vector<ScraperPtr> scrapers, Metrics metrics,
                platform::Deadline deadline = platform::Deadline::None(),
                const std::shared_ptr<platform::Canceller>& request_cancel = nullptr,
                platform::WorkerPool* workers = nullptr);
  ~RequestScrape() override;

  // Opens the request's pool and reads role, port and cluster id from the
  // node. Returns the role-port text, or "" when the role query failed.
  std::string ReadNodeFacts();

  // Announces the descriptions of the self-metrics only; Collect sends
  // more (durations and the scrapers' series).
  void Describe(platform::metrics::DescSink& ch) override;
  // Runs one scrape cycle, then sends the self-metrics.
  void Collect(platform::metrics::MetricSink& ch) override;

  // The cluster id read by ReadNodeFacts; "" when none was.
  const std::string& ClusterId() const { return cluster_id_; }

 private:
  // A cached scraper's claim on its result, taken before the others run.
  struct CachedClaim {
    const IntervalScraper* scraper;
    ResultCache::Ticket ticket;
  };

  void Scrape(platform::metrics::MetricSink& ch);
  // The request's pool, pinged, with the connection's duration and success
  // sent; null when the node cannot be reached, having served what the cache
  // keeps instead.
  std::shared_ptr<platform::sql::Pool> Connect(platform::metrics::MetricSink& ch,
                                               std::chrono::steady_clock::time_point start);
  // Runs the scrapers that run on the node's role on `db` until they are
  // done or the deadline; returns the cached ones' claims, to be served after.
  std::vector<CachedClaim> RunScrapers(platform::metrics::MetricSink& ch,
                                       const std::shared_ptr<platform::sql::Pool>& db);
  // Opens the request's pool unless open; false (counted and logged) when
  // the connection string does not parse.
  bool OpenPool();
  // Waits for the scraper's refresh within the deadline and sends what its
  // cache holds, with its duration, age and success.
  // While the node is down (`node_down`), without waiting and as failed.
  void ServeCached(platform::metrics::MetricSink& ch, const IntervalScraper& scraper,
                   const ResultCache::Ticket& ticket, bool node_down = false);
  // Serves what the cache keeps for this target when the node cannot be reached.
  void ServeKept(platform::metrics::MetricSink& ch);
  // Whether `scraper` runs on the node's role; logs a custom collector's skip.
  bool RunsHere(const Scraper& scraper) const;
  // The custom collector behind `scraper`, cached or not; null for others.
  static const CustomScraper* AsCustom(const Scraper& scraper);
  // Logs and counts a failure of this request outside the scrapers.
  void Fail(const std::string& message, const platform::Error& err);
  // Sends the self-metrics and the node's info once the scrape is done.
  void SendSelfMetrics(platform::metrics::MetricSink& ch);

  const std::string dsn_;
  std::shared_ptr<platform::sql::Pool> db_;
  std::string master_;
  std::string port_;
  const std::vector<ScraperPtr> scrapers_;
  const Metrics metrics_;
  const platform::Deadline deadline_;
  const std::chrono::steady_clock::time_point start_;
  const std::shared_ptr<platform::Canceller> cancel_;
  platform::WorkerPool& workers_;
  Role role_ = kRoleUnknown;
  std::string role_port_;
  std::string cluster_id_;
  // The request's outcome, its scrapers' included: some part failed, and
  // (timed_out_) the deadline or a cancellation was the cause.
  bool failed_ = false;
  bool timed_out_ = false;
};

}  // namespace tarnix::collector
