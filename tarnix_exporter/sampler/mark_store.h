// What the samplers keep between requests: two progress marks and the last
// cluster id read. Each is process-wide, starts at zero or empty and lives
// until the process ends; every operation is safe from several threads.
//
// A progress mark lets a sampler send each row once: the statement asks for
// rows strictly above the mark, and the mark is raised to the highest key of
// a call only after its result was read to the end and all of its lines were
// written. Lines go out as their rows arrive, so a call whose result was cut
// or whose reader left has sent some of them; those rows are offered again
// by the next call (a reader may see a row twice, never miss one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/sampler/line_writer.h"
#include "tarnix_exporter/sampler/rows.h"
#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

// One progress mark. Raise never lowers it, and a raise can never lose a
// larger concurrent one.
class ProgressMark {
 public:
  uint64_t Get() const EXCLUDES(mu_);
  void Raise(uint64_t value) EXCLUDES(mu_);
  // Back to zero; for tests.
  void Reset() EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  uint64_t value_ GUARDED_BY(mu_) = 0;
};

// The newest event second sent (events sampler) and the highest batch id
// sent (pipeline-batch sampler).
ProgressMark& EventTimeMark();
ProgressMark& BatchIdMark();

uint64_t lastEventTime();
uint64_t lastBatchId();

// The cluster id last read from the node; "" until one was.
std::string ClusterId();
void SetClusterId(std::string id);

// Starts the marks and the cluster id over; for tests.
void ResetStateForTesting();

// A statement whose rows are sent once by a progress mark.
struct MarkedStatement {
  ProgressMark* mark;
  // The statement up to its bound, which follows as a decimal integer.
  std::string_view statement_prefix;
  RowShape shape;
  // Where the key that the mark follows sits: a uint64 field of the keys part.
  size_t key_field;
  // How the log names the mark ("lastEventTime"), the bound ("using
  // lastTime ") and the mark beside the bound ("prev").
  std::string_view mark_name;
  std::string_view bound_text;
  std::string_view mark_word;
};

// Sends the rows strictly above the bound (the override when it holds one,
// otherwise the mark), each as it arrives, and raises the mark to the highest
// key read once the result ended well and every line was written; on any
// failure the mark stays. A row that was read but failed to encode still
// counts: it was read. A refused override is logged and the mark is used.
platform::Error SampleAfterMark(const MarkedStatement& marked, const MarkOverride& override_bound,
                                LineSink& sink, platform::sql::Pool& db);

}  // namespace tarnix::sampler
