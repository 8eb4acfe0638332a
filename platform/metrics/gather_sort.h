// The two orders a gather puts its output in: families by name, and the
// series of a family by LabelValuesLess. A gather of a large node sorts tens
// of thousands of series, so both sorts are tuned to the input collectors
// actually send (runs already sorted, long shared label prefixes) and move
// each element once; registry.cc only calls them.
//
// Both are pure functions of their arguments; the caller owns the vectors.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/metrics/model.h"

namespace platform::metrics {

// Sorts `ms` by LabelValuesLess, keeping the order in which equal series
// came (stable). Sets `(*repeats)[i]` when the sorted series i has the label
// values of series i - 1; leaves `*repeats` empty when `ms` was sorted
// already, and then the caller compares neighbours itself.
void SortSeries(SeriesList& ms, std::vector<char>* repeats);

// Sorts `families` by name.
// REQUIRES: no two families share a name (a gather forms one per name).
void SortFamilies(std::vector<MetricFamily>& families);

// The positions of `names` in name order (stable), or an empty vector when
// they are in order already: a gather that knows its family names before it
// forms the families makes them in order instead of moving them after.
std::vector<uint32_t> NameOrder(const std::vector<std::string_view>& names);

}  // namespace platform::metrics
