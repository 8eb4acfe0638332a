#include "platform/version/version.h"

#include "build_stamp.h"

namespace platform::version {
namespace {

#define TARNIX_STR2(x) #x
#define TARNIX_STR(x) TARNIX_STR2(x)

#if defined(__clang__)
constexpr const char* kToolchain =
    "clang " TARNIX_STR(__clang_major__) "." TARNIX_STR(__clang_minor__) "." TARNIX_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kToolchain =
    "g++ " TARNIX_STR(__GNUC__) "." TARNIX_STR(__GNUC_MINOR__) "." TARNIX_STR(__GNUC_PATCHLEVEL__);
#else
constexpr const char* kToolchain = __VERSION__;
#endif

std::string Padded(std::string label) {
  if (label.size() < 20) label.resize(20, ' ');
  return label;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr char kSpace[] = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

const BuildInfo& Get() {
  static const BuildInfo kInfo{TARNIX_STAMP_VERSION, TARNIX_STAMP_REVISION, TARNIX_STAMP_BRANCH,
                               TARNIX_STAMP_BUILD_USER, TARNIX_STAMP_BUILD_DATE, kToolchain};
  return kInfo;
}

std::string VersionText(std::string_view program, const BuildInfo& info) {
  std::string text(program);
  text += ", version " + info.version + " (branch: " + info.branch + ", revision: " + info.revision + ")\n";
  text += Padded("  build user:") + info.build_user + "\n";
  text += Padded("  build date:") + info.build_date + "\n";
  text += Padded("  cxx version:") + info.toolchain_version;
  return std::string(TrimSpace(text));
}

std::string Summary(const BuildInfo& info) {
  return "(version=" + info.version + ", branch=" + info.branch + ", revision=" + info.revision + ")";
}

std::string BuildContext(const BuildInfo& info) {
  return "(cxx=" + info.toolchain_version + ", user=" + info.build_user + ", date=" + info.build_date + ")";
}

std::array<std::string, 4> BuildInfoLabelValues(const BuildInfo& info) {
  return {info.version, info.revision, info.branch, info.toolchain_version};
}

std::string BuildInfoHelp(std::string_view program) {
  return "A metric with a constant '1' value labeled by version, revision, branch, and cxxversion from which " +
         std::string(program) + " was built.";
}

}  // namespace platform::version
