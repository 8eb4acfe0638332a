#include "tarnix_exporter/collector/exporter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/base/thread.h"
#include "platform/base/thread_annotations.h"
#include "platform/log/log.h"
#include "tarnix_exporter/collector/custom_collector.h"
#include "tarnix_exporter/collector/result_cache.h"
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

void SendDuration(metrics::MetricSink& ch, const std::string& label, double seconds) {
  ch.Send(metrics::NewConstMetric(scrapeDurationDesc(), metrics::ValueType::kGauge, seconds,
                                  {label}));
}

void SendSuccess(metrics::MetricSink& ch, const std::string& label, bool success) {
  ch.Send(metrics::NewConstMetric(scrapeSuccessDesc(), metrics::ValueType::kGauge, success ? 1 : 0,
                                  {label}));
}

// "ma", "ca" or "leaf".
std::string RoleName(Role role) {
  std::string text = RolePortText(role, "");
  if (!text.empty() && text.back() == ':') text.pop_back();
  return text;
}

std::string FormatElapsed(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

// Shared by a scrape and its scraper threads, each of which holds it: a
// thread that returns after the scrape gave up finds `sink` gone and its
// results are dropped; nothing it touches belongs to the request any more.
struct ScrapeState {
  platform::Mutex mu;
  platform::CondVar changed;
  metrics::MetricSink* sink GUARDED_BY(mu) = nullptr;  // null once the scrape answered
  int running GUARDED_BY(mu) = 0;
  bool failed GUARDED_BY(mu) = false;     // this request had a failure
  bool timed_out GUARDED_BY(mu) = false;  // ... and reached its deadline
  struct Running {
    std::string label;
    Clock::time_point start;
  };
  std::vector<Running> unfinished GUARDED_BY(mu);  // scrapers still running
};

namespace {

// A scraper thread's view of the request's sink: series pass straight on
// while the scrape waits, and are dropped once it has answered.
class ForwardingSink : public metrics::MetricSink {
 public:
  explicit ForwardingSink(std::shared_ptr<ScrapeState> state) : state_(std::move(state)) {}
  void Send(metrics::ConstMetric metric) override {
    platform::MutexLock lock(&state_->mu);
    if (state_->sink != nullptr) state_->sink->Send(std::move(metric));
  }
  void Send(platform::Result<metrics::ConstMetric> metric) override {
    platform::MutexLock lock(&state_->mu);
    if (state_->sink != nullptr) state_->sink->Send(std::move(metric));
  }

 private:
  std::shared_ptr<ScrapeState> state_;
};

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
  m.ScrapeTimeouts = std::make_shared<metrics::Counter>(metrics::Opts{
      kNamespace, kExporterSubsystem, "scrape_timeouts_total",
      "Total number of scrapes of Tarnix that reached their deadline before every query had answered.", {}});
  return m;
}

const metrics::DescPtr& scrapeDurationDesc() {
  static const metrics::DescPtr desc = metrics::Desc::New(
      metrics::BuildFQName(kNamespace, kExporterSubsystem, "collector_duration_seconds"),
      "Collector time duration.", {"collector"});
  return desc;
}

const metrics::DescPtr& scrapeSuccessDesc() {
  static const metrics::DescPtr desc = metrics::Desc::New(
      metrics::BuildFQName(kNamespace, kExporterSubsystem, "collector_success"),
      "Whether the collector finished without error in this scrape (1) or not (0); for a collector "
      "served from its cache, whether its last refresh did and its result is served.",
      {"collector"});
  return desc;
}

const metrics::DescPtr& collectorAgeDesc() {
  static const metrics::DescPtr desc = metrics::Desc::New(
      metrics::BuildFQName(kNamespace, kExporterSubsystem, "collector_age_seconds"),
      "Age of the result served for a collector with a minimum interval; 0 when it ran in this scrape.",
      {"collector"});
  return desc;
}

const metrics::DescPtr& nodeInfoDesc() {
  static const metrics::DescPtr desc = metrics::Desc::New(
      metrics::BuildFQName(kNamespace, "node", "info"),
      "The node's role (ma, ca or leaf), port and cluster id, as read in this scrape.",
      {"role", "port", "cluster_id"});
  return desc;
}

void StartErrorCounts(const Metrics& metrics, const std::vector<ScraperPtr>& scrapers) {
  for (const ScraperPtr& scraper : scrapers) {
    metrics.ScrapeErrors->WithLabelValues({"collect." + scraper->Name()});
  }
}

Exporter::Exporter(std::string dsn, std::vector<ScraperPtr> scrapers, Metrics metrics,
                   platform::Deadline deadline, const std::shared_ptr<platform::Canceller>& request_cancel)
    : dsn_(std::move(dsn)),
      scrapers_(std::move(scrapers)),
      metrics_(std::move(metrics)),
      deadline_(deadline),
      start_(Clock::now()),
      cancel_(platform::Canceller::ChildOf(request_cancel)),
      state_(std::make_shared<ScrapeState>()) {}

Exporter::~Exporter() {
  // A request that never gathered (an early failure answer) still must not
  // leave its connection behind.
  cancel_->Cancel();
  if (db_) db_->Close();
}

bool Exporter::OpenPool() {
  if (db_) return true;
  auto pool = node::RequestPool::Open(dsn_, node::RequestBounds{deadline_, cancel_});
  if (!pool.ok()) {
    Fail("Error opening connection to database", pool.error());
    return false;
  }
  // Kept by shared pointer, not as a RequestPool: a scraper thread that
  // outlives the scrape keeps it alive, and the scrape closes it on its way out.
  db_ = std::move(*pool).Release();
  return true;
}

void Exporter::Fail(const std::string& message, const platform::Error& err) {
  LOG_ERROR(message + ": " + err.message());
  platform::MutexLock lock(&state_->mu);
  state_->failed = true;
  // The scrape fires its canceller when its deadline comes first, so a
  // cancelled call timed out as much as one that met the deadline itself.
  if (platform::IsDeadlineExceeded(err) || platform::IsCancelled(err)) state_->timed_out = true;
}

std::string Exporter::ReadNodeFacts() {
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

void Exporter::Describe(metrics::DescSink& ch) {
  CustomRowsSkipped()->Describe(ch);
  metrics_.TotalScrapes->Describe(ch);
  metrics_.LastScrapeError->Describe(ch);
  metrics_.ScrapeErrors->Describe(ch);
  metrics_.TarnixUp->Describe(ch);
  metrics_.ScrapeTimeouts->Describe(ch);
}

void Exporter::Collect(metrics::MetricSink& ch) {
  scrape(ch);
  {
    // Each completed scrape tells its own outcome; overlapping scrapes each
    // set it as they end.
    platform::MutexLock lock(&state_->mu);
    metrics_.LastScrapeError->Set(state_->failed ? 1 : 0);
    if (state_->timed_out) metrics_.ScrapeTimeouts->Inc();
  }
  if (role_ != kRoleUnknown) {
    ch.Send(metrics::NewConstMetric(nodeInfoDesc(), metrics::ValueType::kGauge, 1,
                                    {RoleName(role_), port_, cluster_id_}));
  }
  CustomRowsSkipped()->Collect(ch);
  metrics_.TotalScrapes->Collect(ch);
  metrics_.LastScrapeError->Collect(ch);
  metrics_.ScrapeErrors->Collect(ch);
  metrics_.TarnixUp->Collect(ch);
  metrics_.ScrapeTimeouts->Collect(ch);
}

void Exporter::scrape(metrics::MetricSink& ch) {
  metrics_.TotalScrapes->Inc();
  const Clock::time_point start = Clock::now();

  if (!OpenPool()) {
    SendSuccess(ch, "connection", false);
    ServeKept(ch);
    return;
  }
  // Taken from the request, so that its destructor leaves the pool alone:
  // closed here on every way out, once. A scraper thread that outlives the
  // scrape keeps the pool alive and its connection closes when that thread
  // lets go.
  std::shared_ptr<platform::sql::Pool> db = std::move(db_);
  struct CloseOnExit {
    platform::sql::Pool* pool;
    ~CloseOnExit() { pool->Close(); }
  } close_on_exit{db.get()};

  if (platform::Error err = db->Ping(); !err.ok()) {
    Fail("Error pinging tarnix", err);
    metrics_.TarnixUp->Set(0);
    SendSuccess(ch, "connection", false);
    ServeKept(ch);
    return;
  }
  metrics_.TarnixUp->Set(1);
  SendDuration(ch, "connection", SecondsSince(start));
  SendSuccess(ch, "connection", true);

  const std::shared_ptr<ScrapeState> state = state_;
  {
    platform::MutexLock lock(&state->mu);
    state->sink = &ch;
  }
  std::vector<std::pair<const IntervalScraper*, ResultCache::Ticket>> cached;
  for (const ScraperPtr& scraper : scrapers_) {
    if (!RunsHere(*scraper)) continue;
    if (const auto* interval = dynamic_cast<const IntervalScraper*>(scraper.get())) {
      cached.emplace_back(interval, interval->cache().Begin(dsn_, *interval));
      continue;
    }
    const std::string label = "collect." + scraper->Name();
    const Metrics self = metrics_;
    // Runs on the scraper's thread, or here when no thread could be had.
    // Faulty node data (logged at warn already) fails the scraper as an
    // error does, counted once with it.
    auto finish = [state, self, label](const std::string& error, bool deadline, bool faulty_data) {
      platform::MutexLock lock(&state->mu);
      auto it = std::find_if(state->unfinished.begin(), state->unfinished.end(),
                             [&label](const ScrapeState::Running& r) { return r.label == label; });
      Clock::time_point started = Clock::now();
      if (it != state->unfinished.end()) {
        started = it->start;
        state->unfinished.erase(it);
      }
      --state->running;
      state->changed.SignalAll();
      // Once the scrape answered, it has counted this scraper already, its
      // duration too: both are sent under the lock, so never twice.
      if (state->sink == nullptr) return;
      SendDuration(*state->sink, label, SecondsSince(started));
      SendSuccess(*state->sink, label, error.empty() && !faulty_data);
      if (error.empty() && !faulty_data) return;
      if (!error.empty()) LOG_ERROR("Error scraping for " + label + ": " + error);
      self.ScrapeErrors->WithLabelValues({label}).Inc();
      state->failed = true;
      if (deadline) state->timed_out = true;
    };
    {
      platform::MutexLock lock(&state->mu);
      ++state->running;
      state->unfinished.push_back({label, Clock::now()});
    }
    auto thread = platform::StartWorkerThread("scraper", [state, scraper, label, finish, db] {
      // A scraper that throws fails as one that errs does.
      try {
        ForwardingSink sink(state);
        bool faulty = false;
        platform::Error err = ScrapeChecked(*scraper, *db, sink, &faulty);
        if (err.ok()) {
          finish("", false, faulty);
        } else {
          finish(err.message(), platform::IsDeadlineExceeded(err) || platform::IsCancelled(err), faulty);
        }
      } catch (const std::exception& e) {
        finish(e.what(), false, false);
      } catch (...) {
        finish("unknown failure", false, false);
      }
    });
    if (thread.ok()) {
      thread->detach();
    } else {
      // No thread to be had: this scraper is skipped, the others still run.
      finish(thread.error().message(), false, false);
    }
  }

  {
    platform::MutexLock lock(&state->mu);
    auto all_done = [&state] {
      state->mu.AssertHeld();
      return state->running == 0;
    };
    if (deadline_.is_set()) {
      state->changed.WaitUntil(&state->mu, deadline_.when(), all_done);
    } else {
      state->changed.Wait(&state->mu, all_done);
    }
    state->sink = nullptr;
    if (state->running != 0) {
      // The deadline came first: the answer goes out now with what was gathered.
      cancel_->Cancel();
      const Clock::time_point cut = Clock::now();
      const std::string elapsed = FormatElapsed(cut - start_);
      for (const ScrapeState::Running& r : state->unfinished) {
        LOG_ERROR("Error scraping for " + r.label + ": deadline exceeded after " + elapsed);
        metrics_.ScrapeErrors->WithLabelValues({r.label}).Inc();
        // The slowest scraper, or one queued for the connection behind it,
        // is the one a duration panel must show.
        SendDuration(ch, r.label, std::chrono::duration<double>(cut - r.start).count());
        SendSuccess(ch, r.label, false);
      }
      state->failed = true;
      state->timed_out = true;
    }
  }
  for (auto& [scraper, ticket] : cached) ServeCached(ch, *scraper, ticket);
}

bool Exporter::RunsHere(const Scraper& scraper) const {
  if (scraper.RunOnRole(role_)) {
    if (const CustomScraper* custom = AsCustom(scraper)) custom->NoteRan();
    return true;
  }
  const CustomScraper* custom = AsCustom(scraper);
  // A collector narrowed by its roles says why it gives nothing, once per
  // change of the node's role, not at every scrape.
  if (custom != nullptr && custom->NoteSkipped(role_)) {
    const std::string role = role_ == kRoleUnknown ? "unknown (its role query failed)" : RoleName(role_);
    LOG_INFO("Collector collect." + custom->Name() + " skipped: the node's role is " + role +
             ", which its roles do not list");
  }
  return false;
}

const CustomScraper* Exporter::AsCustom(const Scraper& scraper) {
  const Scraper* inner = &scraper;
  if (const auto* interval = dynamic_cast<const IntervalScraper*>(inner)) inner = interval->inner().get();
  return dynamic_cast<const CustomScraper*>(inner);
}

void Exporter::ServeKept(metrics::MetricSink& ch) {
  // The node cannot be asked: every cached scraper serves what it keeps for
  // it, as failed, until its maximum age. Nothing is refreshed, and the
  // role is unknown, so a scraper runs here when it ran here before.
  for (const ScraperPtr& scraper : scrapers_) {
    const auto* interval = dynamic_cast<const IntervalScraper*>(scraper.get());
    if (interval == nullptr) continue;
    const ResultCache::Ticket ticket = interval->cache().Find(dsn_, *interval);
    if (!ticket.found() && !interval->RunOnRole(kRoleUnknown)) continue;
    ServeCached(ch, *interval, ticket, /*node_down=*/true);
  }
}

void Exporter::ServeCached(metrics::MetricSink& ch, const IntervalScraper& scraper,
                           const ResultCache::Ticket& ticket, bool node_down) {
  const std::string label = "collect." + scraper.Name();
  // The refreshes run side by side, so waiting for each in turn ends with
  // the slowest, and never past the deadline.
  const Clock::time_point wait_start = Clock::now();
  if (!node_down) scraper.cache().Wait(ticket, deadline_);
  const Served served = scraper.cache().Take(ticket);
  if (!served.new_error.empty()) metrics_.ScrapeErrors->WithLabelValues({label}).Inc();
  if (served.result != nullptr) {
    for (const metrics::ConstMetric& series : served.result->series) ch.Send(series);
    for (const platform::Error& failed : served.result->failed_series) {
      ch.Send(platform::Result<metrics::ConstMetric>(failed));
    }
    SendDuration(ch, label, served.result->seconds);
  } else {
    if (!node_down) LOG_WARN("Collector " + label + ": " + served.why_absent);
    SendDuration(ch, label, SecondsSince(wait_start));
  }
  if (served.has_age) {
    ch.Send(metrics::NewConstMetric(collectorAgeDesc(), metrics::ValueType::kGauge,
                                    served.age_seconds, {label}));
  }
  SendSuccess(ch, label, served.success && !node_down);
  if (!served.success) {
    platform::MutexLock lock(&state_->mu);
    state_->failed = true;
  }
}

}  // namespace tarnix::collector
