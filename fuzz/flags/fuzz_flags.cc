// Feeds arbitrary argument vectors (NUL-separated) to a flag set shaped like
// the exporter's, and every argument to the log-format reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/strings.h"
#include "platform/flags/flags.h"
#include "platform/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }

  platform::flags::FlagSet fs("fuzz");
  std::ostringstream out;
  fs.SetOutput(&out);
  bool heartbeat = false, events = true;
  int64_t min_time = 0;
  std::string listen, level, format;
  fs.Bool("collect.heartbeat", "h", false, &heartbeat);
  fs.Bool("no-op", "a flag whose name starts like a negation", true, &events);
  fs.Int("collect.info_schema.processlist.min_time", "t", 0, &min_time);
  fs.String("web.listen-address", "a", ":9104", &listen);
  fs.String("log.level", "l", "info", &level, platform::log::ValidateLevel);
  fs.String("log.format", "f", "logger:stderr", &format, platform::log::ValidateFormat);
  fs.AddAction("version", "v", [](std::ostream& o) { o << "v\n"; });

  auto result = fs.Parse(args);
  if (!result.ok() && result.error().message().empty()) std::abort();
  // Values that passed their validators must stay acceptable to the logger.
  if (result.ok() && !platform::log::ValidateLevel(level).ok()) std::abort();
  if (result.ok() && !platform::log::ValidateFormat(format).ok()) std::abort();

  for (const std::string& a : args) {
    (void)platform::log::ValidateFormat(a);
    (void)platform::Quote(a);
  }
  return 0;
}
