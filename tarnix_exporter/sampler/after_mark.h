// Sample-after-mark: how the events and pipeline-batch samplers send each
// row once, by a progress mark (mark_store.h) that they share across
// requests.
//
// The statement asks for rows strictly above the mark, and the mark is raised
// to the highest key of a call only after its result was read to the end and
// all of its lines were written. Lines go out as their rows arrive, so a call
// whose result was cut or whose reader left has sent some of them; those rows
// are offered again by the next call (a reader may see a row twice, never
// miss one).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/pool.h"
#include "tarnix_exporter/sampler/line_writer.h"
#include "tarnix_exporter/sampler/mark_store.h"
#include "tarnix_exporter/sampler/rows.h"
#include "tarnix_exporter/sampler/sampler.h"

namespace tarnix::sampler {

// A statement whose rows are sent once by a progress mark. Made once per
// sampler and shared by concurrent requests: read-only.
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
// Safe from several threads at once: the mark is.
platform::Error SampleAfterMark(const MarkedStatement& marked, const MarkOverride& override_bound,
                                LineSink& sink, platform::sql::Pool& db);

}  // namespace tarnix::sampler
