#include "tarnix_exporter/collector/exporter.h"

#include <chrono>
#include <utility>

#include "platform/log/log.h"
#include "tarnix_exporter/collector/custom_collector.h"
#include "tarnix_exporter/collector/result_cache.h"
#include "tarnix_exporter/collector/scrape_fan_out.h"
#include "tarnix_exporter/node/facts.h"
#include "tarnix_exporter/node/request_pool.h"

namespace tarnix::collector {
namespace {

namespace metrics = platform::metrics;
using Clock = std::chrono::steady_clock;

constexpr char kNamespace[] = "tarnix";
constexpr char kExporterSubsystem[] = "exporter";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "ma", "ca" or "leaf".
std::string RoleName(Role role) {
  std::string text = RolePortText(role, "");
  if (!text.empty() && text.back() == ':') text.pop_back();
  return text;
}

// Closes the scrape's pool on every way out of the scrape, once. A scraper
// that outlives the scrape keeps the pool alive, and its connection closes
// when that scraper lets go.
struct ClosePoolOnExit {
  platform::sql::Pool* pool;
  ~ClosePoolOnExit() { pool->Close(); }
};

}  // namespace

Metrics NewMetrics() {
  Metrics m;
  m.total_scrapes = std::make_shared<metrics::Counter>(metrics::Opts{
      kNamespace, kExporterSubsystem, "scrapes_total",
      "Total number of times Tarnix was scraped for metrics.", {}});
  m.scrape_errors = std::make_shared<metrics::CounterVec>(
      metrics::Opts{kNamespace, kExporterSubsystem, "scrape_errors_total",
                    "Total number of times an error occurred scraping a Tarnix.", {}},
      std::vector<std::string>{"collector"});
  m.last_scrape_error = std::make_shared<metrics::Gauge>(metrics::Opts{
      kNamespace, kExporterSubsystem, "last_scrape_error",
      "Whether the last scrape of metrics from Tarnix resulted in an error (1 for error, 0 for "
      "success).",
      {}});
  m.tarnix_up = std::make_shared<metrics::Gauge>(
      metrics::Opts{kNamespace, "", "up", "Whether the Tarnix server is up.", {}});
  m.scrape_timeouts = std::make_shared<metrics::Counter>(metrics::Opts{
      kNamespace, kExporterSubsystem, "scrape_timeouts_total",
      "Total number of scrapes of Tarnix that reached their deadline before every query had answered.", {}});
  return m;
}

const metrics::DescPtr& ScrapeDurationDesc() {
  static const metrics::DescPtr kDesc = metrics::Desc::New(
      metrics::BuildFqName(kNamespace, kExporterSubsystem, "collector_duration_seconds"),
      "Collector time duration.", {"collector"});
  return kDesc;
}

const metrics::DescPtr& ScrapeSuccessDesc() {
  static const metrics::DescPtr kDesc = metrics::Desc::New(
      metrics::BuildFqName(kNamespace, kExporterSubsystem, "collector_success"),
      "Whether the collector finished without error in this scrape (1) or not (0); for a collector "
      "served from its cache, whether its last refresh did and its result is served.",
      {"collector"});
  return kDesc;
}

const metrics::DescPtr& CollectorAgeDesc() {
  static const metrics::DescPtr kDesc = metrics::Desc::New(
      metrics::BuildFqName(kNamespace, kExporterSubsystem, "collector_age_seconds"),
      "Age of the result served for a collector with a minimum interval; 0 when it ran in this scrape.",
      {"collector"});
  return kDesc;
}

const metrics::DescPtr& NodeInfoDesc() {
  static const metrics::DescPtr kDesc = metrics::Desc::New(
      metrics::BuildFqName(kNamespace, "node", "info"),
      "The node's role (ma, ca or leaf), port and cluster id, as read in this scrape.",
      {"role", "port", "cluster_id"});
  return kDesc;
}

void SendScrapeDuration(metrics::MetricSink& ch, const std::string& label, double seconds) {
  ch.Send(metrics::NewConstMetric(ScrapeDurationDesc(), metrics::ValueType::kGauge, seconds, {label}));
}

void SendScrapeSuccess(metrics::MetricSink& ch, const std::string& label, bool success) {
  ch.Send(metrics::NewConstMetric(ScrapeSuccessDesc(), metrics::ValueType::kGauge, success ? 1 : 0, {label}));
}

void StartErrorCounts(const Metrics& metrics, const std::vector<ScraperPtr>& scrapers) {
  for (const ScraperPtr& scraper : scrapers) metrics.scrape_errors->WithLabelValues({ScraperLabel(*scraper)});
}

RequestScrape::RequestScrape(std::string dsn, std::vector<ScraperPtr> scrapers, Metrics metrics,
                             platform::Deadline deadline,
                             const std::shared_ptr<platform::Canceller>& request_cancel,
                             platform::WorkerPool* workers)
    : dsn_(std::move(dsn)),
      scrapers_(std::move(scrapers)),
      metrics_(std::move(metrics)),
      deadline_(deadline),
      start_(Clock::now()),
      cancel_(platform::Canceller::ChildOf(request_cancel)),
      workers_(workers != nullptr ? *workers : DefaultScrapeWorkers()) {}

RequestScrape::~RequestScrape() {
  // A request that never gathered (an early failure answer) still must not
  // leave its connection behind.
  cancel_->Cancel();
  if (db_) db_->Close();
}

bool RequestScrape::OpenPool() {
  if (db_) return true;
  auto pool = node::RequestPool::Open(dsn_, node::RequestBounds{deadline_, cancel_});
  if (!pool.ok()) {
    Fail("Error opening connection to database", pool.error());
    return false;
  }
  // Kept by shared pointer, not as a RequestPool: a scraper that outlives
  // the scrape keeps it alive, and the scrape closes it on its way out.
  db_ = std::move(*pool).Release();
  return true;
}

void RequestScrape::Fail(const std::string& message, const platform::Error& err) {
  LOG_ERROR(message + ": " + err.message());
  failed_ = true;
  // The scrape fires its canceller when its deadline comes first, so a
  // cancelled call timed out as much as one that met the deadline itself.
  if (platform::IsDeadlineExceeded(err) || platform::IsCancelled(err)) timed_out_ = true;
}

std::string RequestScrape::ReadNodeFacts() {
  if (!OpenPool()) return "";

  auto role = node::ReadScrapeRolePort(*db_);
  if (!role.ok()) {
    // Cut before its row: the role is unknown, not a leaf.
    Fail("Error querying for {ma,agg,leaf}", role.error());
    return "";
  }
  if (role->has_value()) {
    master_ = (*role)->master;
    port_ = (*role)->port;
    role_ = (*role)->role;
    role_port_ = (*role)->Text();
  }

  if (auto id = node::ReadClusterId(*db_); id.ok()) {
    cluster_id_ = std::move(id).value();
  } else {
    Fail("Error querying for cluster id", id.error());
  }
  return role_port_;
}

void RequestScrape::Describe(metrics::DescSink& ch) {
  CustomRowsSkipped()->Describe(ch);
  metrics_.total_scrapes->Describe(ch);
  metrics_.last_scrape_error->Describe(ch);
  metrics_.scrape_errors->Describe(ch);
  metrics_.tarnix_up->Describe(ch);
  metrics_.scrape_timeouts->Describe(ch);
}

void RequestScrape::Collect(metrics::MetricSink& ch) {
  Scrape(ch);
  SendSelfMetrics(ch);
}

void RequestScrape::SendSelfMetrics(metrics::MetricSink& ch) {
  // Each completed scrape tells its own outcome; overlapping scrapes each
  // set it as they end.
  metrics_.last_scrape_error->Set(failed_ ? 1 : 0);
  if (timed_out_) metrics_.scrape_timeouts->Inc();
  if (role_ != kRoleUnknown) {
    ch.Send(metrics::NewConstMetric(NodeInfoDesc(), metrics::ValueType::kGauge, 1,
                                    {RoleName(role_), port_, cluster_id_}));
  }
  CustomRowsSkipped()->Collect(ch);
  metrics_.total_scrapes->Collect(ch);
  metrics_.last_scrape_error->Collect(ch);
  metrics_.scrape_errors->Collect(ch);
  metrics_.tarnix_up->Collect(ch);
  metrics_.scrape_timeouts->Collect(ch);
}

void RequestScrape::Scrape(metrics::MetricSink& ch) {
  metrics_.total_scrapes->Inc();
  const std::shared_ptr<platform::sql::Pool> db = Connect(ch, Clock::now());
  if (db == nullptr) return;
  const ClosePoolOnExit close_on_exit{db.get()};
  for (const CachedClaim& claim : RunScrapers(ch, db)) ServeCached(ch, *claim.scraper, claim.ticket);
}

std::shared_ptr<platform::sql::Pool> RequestScrape::Connect(metrics::MetricSink& ch, Clock::time_point start) {
  if (!OpenPool()) {
    SendScrapeSuccess(ch, "connection", false);
    ServeKept(ch);
    return nullptr;
  }
  // Taken from the request, so that its destructor leaves the pool alone:
  // the scrape closes it.
  std::shared_ptr<platform::sql::Pool> db = std::move(db_);
  if (platform::Error err = db->Ping(); !err.ok()) {
    Fail("Error pinging tarnix", err);
    metrics_.tarnix_up->Set(0);
    SendScrapeSuccess(ch, "connection", false);
    ServeKept(ch);
    db->Close();
    return nullptr;
  }
  metrics_.tarnix_up->Set(1);
  SendScrapeDuration(ch, "connection", SecondsSince(start));
  SendScrapeSuccess(ch, "connection", true);
  return db;
}

std::vector<RequestScrape::CachedClaim> RequestScrape::RunScrapers(
    metrics::MetricSink& ch, const std::shared_ptr<platform::sql::Pool>& db) {
  std::vector<CachedClaim> cached;
  ScrapeFanOut fan_out(workers_, metrics_.scrape_errors, ch, start_);
  for (const ScraperPtr& scraper : scrapers_) {
    if (!RunsHere(*scraper)) continue;
    if (const IntervalScraper* interval = scraper->AsInterval()) {
      cached.push_back({interval, interval->cache().Begin(dsn_, *interval)});
    } else {
      fan_out.Start(scraper, db);
    }
  }
  fan_out.Wait(deadline_, *cancel_);
  failed_ = failed_ || fan_out.failed();
  timed_out_ = timed_out_ || fan_out.timed_out();
  return cached;
}

bool RequestScrape::RunsHere(const Scraper& scraper) const {
  const CustomScraper* custom = AsCustom(scraper);
  if (scraper.RunOnRole(role_)) {
    if (custom != nullptr) custom->NoteRan();
    return true;
  }
  // A collector narrowed by its roles says why it gives nothing, once per
  // change of the node's role, not at every scrape.
  if (custom != nullptr && custom->NoteSkipped(role_)) {
    const std::string role = role_ == kRoleUnknown ? "unknown (its role query failed)" : RoleName(role_);
    LOG_INFO("Collector " + ScraperLabel(*custom) + " skipped: the node's role is " + role +
             ", which its roles do not list");
  }
  return false;
}

const CustomScraper* RequestScrape::AsCustom(const Scraper& scraper) {
  const IntervalScraper* interval = scraper.AsInterval();
  return interval != nullptr ? interval->inner()->AsCustom() : scraper.AsCustom();
}

void RequestScrape::ServeKept(metrics::MetricSink& ch) {
  // The node cannot be asked: every cached scraper serves what it keeps for
  // it, as failed, until its maximum age. Nothing is refreshed, and the
  // role is unknown, so a scraper runs here when it ran here before.
  for (const ScraperPtr& scraper : scrapers_) {
    const IntervalScraper* interval = scraper->AsInterval();
    if (interval == nullptr) continue;
    const ResultCache::Ticket ticket = interval->cache().Find(dsn_, *interval);
    if (!ticket.found() && !interval->RunOnRole(kRoleUnknown)) continue;
    ServeCached(ch, *interval, ticket, /*node_down=*/true);
  }
}

void RequestScrape::ServeCached(metrics::MetricSink& ch, const IntervalScraper& scraper,
                                const ResultCache::Ticket& ticket, bool node_down) {
  const std::string label = ScraperLabel(scraper);
  // The refreshes run side by side, so waiting for each in turn ends with
  // the slowest, and never past the deadline.
  const Clock::time_point wait_start = Clock::now();
  if (!node_down) scraper.cache().Wait(ticket, deadline_);
  const Served served = scraper.cache().Take(ticket);
  if (!served.new_error.empty()) metrics_.scrape_errors->WithLabelValues({label}).Inc();
  if (served.result != nullptr) {
    for (const metrics::ConstMetric& series : served.result->series) ch.Send(series);
    for (const platform::Error& failed : served.result->failed_series) {
      ch.Send(platform::Result<metrics::ConstMetric>(failed));
    }
    SendScrapeDuration(ch, label, served.result->seconds);
  } else {
    if (!node_down) LOG_WARN("Collector " + label + ": " + served.why_absent);
    SendScrapeDuration(ch, label, SecondsSince(wait_start));
  }
  if (served.has_age) {
    ch.Send(metrics::NewConstMetric(CollectorAgeDesc(), metrics::ValueType::kGauge, served.age_seconds, {label}));
  }
  SendScrapeSuccess(ch, label, served.success && !node_down);
  if (!served.success) failed_ = true;
}

}  // namespace tarnix::collector
