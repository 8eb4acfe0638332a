#include "tarnix_exporter/sampler/mark_store.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "platform/log/log.h"

namespace tarnix::sampler {
namespace {

class ClusterIdStore {
 public:
  std::string Get() const EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    return id_;
  }
  void Set(std::string id) EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    id_ = std::move(id);
  }

 private:
  mutable platform::Mutex mu_;
  std::string id_ GUARDED_BY(mu_);
};

ClusterIdStore& ClusterIds() {
  static ClusterIdStore* store = new ClusterIdStore;  // never destroyed: used until exit
  return *store;
}

}  // namespace

uint64_t ProgressMark::Get() const {
  platform::MutexLock lock(&mu_);
  return value_;
}

void ProgressMark::Raise(uint64_t value) {
  platform::MutexLock lock(&mu_);
  if (value > value_) value_ = value;
}

void ProgressMark::Reset() {
  platform::MutexLock lock(&mu_);
  value_ = 0;
}

ProgressMark& EventTimeMark() {
  static ProgressMark* mark = new ProgressMark;  // never destroyed: used until exit
  return *mark;
}

ProgressMark& BatchIdMark() {
  static ProgressMark* mark = new ProgressMark;  // never destroyed: used until exit
  return *mark;
}

uint64_t lastEventTime() { return EventTimeMark().Get(); }
uint64_t lastBatchId() { return BatchIdMark().Get(); }

std::string ClusterId() { return ClusterIds().Get(); }
void SetClusterId(std::string id) { ClusterIds().Set(std::move(id)); }

void ResetStateForTesting() {
  EventTimeMark().Reset();
  BatchIdMark().Reset();
  ClusterIds().Set("");
}

platform::Error SampleAfterMark(const MarkedStatement& marked, const MarkOverride& override_bound,
                                LineSink& sink, platform::sql::Pool& db) {
  ProgressMark& mark = *marked.mark;
  const uint64_t before = mark.Get();
  uint64_t bound = before;
  if (override_bound.bound) {
    bound = *override_bound.bound;
  } else if (!override_bound.refused.empty()) {
    LOG_INFO("err " + override_bound.refused + " " + std::string(marked.mark_name) + " " +
             std::to_string(before));
  }
  const std::string statement = std::string(marked.statement_prefix) + std::to_string(bound);
  LOG_INFO(std::string(marked.bound_text) + std::to_string(bound) + " (" + std::string(marked.mark_word) +
           " " + std::to_string(before) + ")");

  // The highest key read by this call. The log shows the mark as it will be
  // if the call ends well, though it is raised only then.
  uint64_t highest = before;
  RowHooks hooks;
  hooks.on_read = [&highest, &marked](const std::vector<platform::json::Values>& record) {
    highest = std::max(highest, std::get<uint64_t>(record[0][marked.key_field]));
  };
  hooks.after_rows = [&highest, &marked, &mark] {
    LOG_INFO("new " + std::string(marked.mark_name) + " " + std::to_string(std::max(highest, mark.Get())));
  };
  if (platform::Error err = SampleRows(sink, db, statement, marked.shape, hooks); !err.ok()) return err;
  mark.Raise(highest);
  return {};
}

}  // namespace tarnix::sampler
