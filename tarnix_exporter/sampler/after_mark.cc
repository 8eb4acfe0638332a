/*
 * Runs one statement for the rows above a bound and moves the progress mark forward once
 * SampleRows reports full success. The bound comes from the request's override or from the mark,
 * while the hooks gather the highest key as rows pass.
 */
#include "tarnix_exporter/sampler/after_mark.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "platform/log/log.h"

namespace tarnix::sampler {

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
  // Starting at the old mark means a replay cannot lower it: with mark 100, override 40 and rows
  // keyed 60 and 90, highest stays 100.
  RowHooks hooks;
  hooks.on_read = [&highest, &marked](const std::vector<platform::json::Values>& record) {
    highest = std::max(highest, std::get<uint64_t>(record[0][marked.key_field]));
  };
  // The mark is read again here because a concurrent call may have raised it meanwhile.
  hooks.after_rows = [&highest, &marked, &mark] {
    LOG_INFO("new " + std::string(marked.mark_name) + " " + std::to_string(std::max(highest, mark.Get())));
  };
  if (platform::Error err = SampleRows(sink, db, statement, marked.shape, hooks); !err.ok()) return err;
  mark.Raise(highest);
  return {};
}

}  // namespace tarnix::sampler
