// Build information: fixed when the program is built (configure time), empty
// where the build could not tell (e.g. no git checkout), and the texts that
// show it. The toolchain is named "cxx" in every text.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace platform::version {

struct BuildInfo {
  std::string version;
  std::string revision;
  std::string branch;
  std::string build_user;
  std::string build_date;
  std::string toolchain_version;  // e.g. "g++ 12.2.0", "clang 14.0.6"
};

// This program's build information.
const BuildInfo& Get();

// The --version text, without a final newline:
//   <program>, version <v> (branch: <b>, revision: <r>)
//     build user:       <user>
//     build date:       <date>
//     cxx version:      <toolchain>
std::string VersionText(std::string_view program, const BuildInfo& info = Get());

// "(version=<v>, branch=<b>, revision=<r>)"
std::string Summary(const BuildInfo& info = Get());

// "(cxx=<toolchain>, user=<user>, date=<date>)"
std::string BuildContext(const BuildInfo& info = Get());

// The build-information gauge: its label names in order and the values for
// `info` in the same order (version, revision, branch, toolchain version).
inline constexpr std::array<std::string_view, 4> kBuildInfoLabels = {"version", "revision",
                                                                     "branch", "cxxversion"};
std::array<std::string, 4> BuildInfoLabelValues(const BuildInfo& info = Get());

// "A metric with a constant '1' value labeled by version, revision, branch,
// and cxxversion from which <program> was built."
std::string BuildInfoHelp(std::string_view program);

}  // namespace platform::version
