// The files of the custom collectors: finding them and reading them into
// collector definitions, checked together. custom_collector.h is the
// interface the exporter uses; this header serves its implementation, which
// runs the collectors and follows the files as they change, and the tests of
// the file format.
//
// Pure functions of the file system at the time of the call; safe from any
// number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "tarnix_exporter/collector/custom_collector.h"

namespace tarnix::collector {

// Reads one collector file's text; `path` names it in errors.
platform::Result<CustomCollectorDef> ParseCollectorFile(std::string_view text, const std::string& path);

// The paths that `globs` match, each once, in path order. Fails when a
// pattern names a folder that cannot be read; a pattern that matches
// nothing adds nothing.
platform::Result<std::vector<std::string>> GlobCollectorFiles(const std::vector<std::string>& globs);

// Every collector the globs find, with the text of its file, in path order.
// Collector names and metric names must be unique over all the files; the
// error names the file and line of both.
platform::Result<std::vector<std::pair<std::string, CustomScraperPtr>>> LoadCollectorFiles(
    const std::vector<std::string>& globs);

}  // namespace tarnix::collector
