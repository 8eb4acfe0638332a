#include "tarnix_exporter/collector/exporter.h"

#include <chrono>
#include <thread>

#include "platform/log/log.h"
#include "tarnix_exporter/request_pool.h"

namespace tarnix::collector {
namespace {

namespace metrics = platform::metrics;
using Clock = std::chrono::steady_clock;

constexpr char kNamespace[] = "tarnix";
constexpr char kExporterSubsystem[] = "exporter";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void SendDuration(metrics::MetricSink& ch, const std::string& label, double seconds) {
  ch.Send(metrics::NewConstMetric(scrapeDurationDesc(), metrics::ValueType::kGauge, seconds,
                                  {label}));
}

}  // namespace

Metrics NewMetrics() {
  Metrics m;
  m.TotalScrapes = std::make_shared<metrics::Counter>(metrics::Opts{
      kNamespace, kExporterSubsystem, "scrapes_total",
      "Total number of times Tarnix was scraped for metrics.", {}});
  m.ScrapeErrors = std::make_shared<metrics::CounterVec>(
      metrics::Opts{kNamespace, kExporterSubsystem, "scrape_errors_total",
                    "Total number of times an error occurred scraping a Tarnix.", {}},
      std::vector<std::string>{"collector"});
  m.LastScrapeError = std::make_shared<metrics::Gauge>(metrics::Opts{
      kNamespace, kExporterSubsystem, "last_scrape_error",
      "Whether the last scrape of metrics from Tarnix resulted in an error (1 for error, 0 for "
      "success).",
      {}});
  m.TarnixUp = std::make_shared<metrics::Gauge>(
      metrics::Opts{kNamespace, "", "up", "Whether the Tarnix server is up.", {}});
  return m;
}

const metrics::DescPtr& scrapeDurationDesc() {
  static const metrics::DescPtr desc = metrics::Desc::New(
      metrics::BuildFQName(kNamespace, kExporterSubsystem, "collector_duration_seconds"),
      "Collector time duration.", {"collector"});
  return desc;
}

Exporter::Exporter(std::string dsn, std::vector<ScraperPtr> scrapers, Metrics metrics)
    : dsn_(std::move(dsn)), scrapers_(std::move(scrapers)), metrics_(std::move(metrics)) {}

Exporter::~Exporter() {
  // A request that never gathered (an early failure answer) still must not
  // leave its connection behind.
  if (db_) db_->Close();
}

std::string Exporter::GetRolePort() {
  auto pool = platform::sql::Pool::Open(dsn_);
  if (!pool.ok()) {
    LOG_ERROR("Error opening connection to database: " + pool.error().message());
    return "";
  }
  db_ = *pool;
  LimitRequestPool(*db_);

  auto rows = db_->Query("select IFNULL(@@master_aggregator, ''), @@port");
  if (!rows.ok()) {
    LOG_ERROR("Error querying for {ma,agg,leaf}");
    metrics_.LastScrapeError->Set(1);
    return "";
  }
  if (rows->Next()) {
    // A row that does not read as two texts leaves whatever was read so far:
    // columns are taken in order and reading stops at the first failure.
    if (rows->ColumnCount() == 2) {
      if (auto master = rows->ReadText(0); master.ok()) {
        master_ = *master;
        if (auto port = rows->ReadText(1); port.ok()) port_ = *port;
      }
    }
    if (master_.empty()) {
      role_ = kRoleLeaf;
    } else if (master_ == "self") {
      role_ = kRoleMasterAggregator;
    } else {
      role_ = kRoleChildAggregator;
    }
    role_port_ = RolePortText(role_, port_);
  }
  rows->Close();

  auto cluster = db_->Query("show cluster id");
  if (!cluster.ok()) {
    LOG_ERROR("Error querying for cluster id");
    metrics_.LastScrapeError->Set(1);
  } else {
    if (cluster->Next() && cluster->ColumnCount() == 1) {
      if (auto id = cluster->ReadText(0); id.ok()) cluster_id_ = *id;
    }
    cluster->Close();
  }
  return role_port_;
}

void Exporter::Describe(metrics::DescSink& ch) {
  metrics_.TotalScrapes->Describe(ch);
  metrics_.LastScrapeError->Describe(ch);
  metrics_.ScrapeErrors->Describe(ch);
  metrics_.TarnixUp->Describe(ch);
}

void Exporter::Collect(metrics::MetricSink& ch) {
  scrape(ch);
  metrics_.TotalScrapes->Collect(ch);
  metrics_.LastScrapeError->Collect(ch);
  metrics_.ScrapeErrors->Collect(ch);
  metrics_.TarnixUp->Collect(ch);
}

void Exporter::scrape(metrics::MetricSink& ch) {
  metrics_.TotalScrapes->Inc();
  const Clock::time_point start = Clock::now();

  std::shared_ptr<platform::sql::Pool> db = db_;
  if (!db) {
    auto pool = platform::sql::Pool::Open(dsn_);
    if (!pool.ok()) {
      LOG_ERROR("Error opening connection to database: " + pool.error().message());
      metrics_.LastScrapeError->Set(1);
      return;
    }
    db = *pool;
  }
  // Closed on every way out, and only after every scraper task has ended:
  // the tasks are joined before this guard runs.
  struct CloseOnExit {
    platform::sql::Pool* pool;
    ~CloseOnExit() { pool->Close(); }
  } close_on_exit{db.get()};
  LimitRequestPool(*db);

  if (platform::Error err = db->Ping(); !err.ok()) {
    LOG_ERROR("Error pinging tarnix: " + err.message());
    metrics_.TarnixUp->Set(0);
    metrics_.LastScrapeError->Set(1);
    return;
  }
  metrics_.TarnixUp->Set(1);
  SendDuration(ch, "connection", SecondsSince(start));

  std::vector<std::thread> tasks;
  tasks.reserve(scrapers_.size());
  for (const ScraperPtr& scraper : scrapers_) {
    if (!scraper->RunOnRole(role_)) continue;
    const std::string label = "collect." + scraper->Name();
    auto fail = [this, label](const std::string& message) {
      LOG_ERROR("Error scraping for " + label + ": " + message);
      metrics_.ScrapeErrors->WithLabelValues({label}).Inc();
      metrics_.LastScrapeError->Set(1);
    };
    try {
      tasks.emplace_back([this, scraper, label, fail, &db, &ch] {
        // An exception that left this thread would end the process.
        try {
          const Clock::time_point task_start = Clock::now();
          if (platform::Error err = scraper->Scrape(*db, ch); !err.ok()) fail(err.message());
          SendDuration(ch, label, SecondsSince(task_start));
        } catch (const std::exception& e) {
          fail(e.what());
        } catch (...) {
          fail("unknown failure");
        }
      });
    } catch (const std::exception& e) {
      // No thread to be had: this scraper is skipped, the started ones are
      // still joined below.
      fail(e.what());
    }
  }
  for (std::thread& task : tasks) task.join();
}

}  // namespace tarnix::collector
