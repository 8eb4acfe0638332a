#include "platform/metrics/process_collector.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::metrics {

namespace {

struct StatFields {
  double utime_ticks = 0;
  double stime_ticks = 0;
  double threads = 0;
  double start_ticks = 0;  // since boot
  double vsize = 0;
  double rss_pages = 0;
};

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Fields of /proc/self/stat after the command name, which may itself hold
// blanks and parentheses and so is skipped up to the last ')'.
bool ReadStat(StatFields* f) {
  std::string text;
  if (!ReadFile("/proc/self/stat", &text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; count from there.
  for (int n = 3; in >> field; ++n) {
    double v = std::strtod(field.c_str(), nullptr);
    switch (n) {
      case 14: f->utime_ticks = v; break;
      case 15: f->stime_ticks = v; break;
      case 20: f->threads = v; break;
      case 22: f->start_ticks = v; break;
      case 23: f->vsize = v; break;
      case 24: f->rss_pages = v; return true;
      default: break;
    }
  }
  return false;
}

bool BootTime(double* seconds) {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) {
      *seconds = std::strtod(line.c_str() + 6, nullptr);
      return true;
    }
  }
  return false;
}

bool OpenFds(double* count) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  *count = n - 1;  // the descriptor of the listing itself
  return true;
}

class GaugeSet {
 public:
  GaugeSet(MetricSink& sink) : sink_(sink) {}
  void Send(const DescPtr& desc, ValueType type, double value) {
    sink_.Send(NewConstMetric(desc, type, value, {}));
  }

 private:
  MetricSink& sink_;
};

class ProcessCollector : public Collector {
 public:
  ProcessCollector()
      : cpu_(Desc::New("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {})),
        open_fds_(Desc::New("process_open_fds", "Number of open file descriptors.", {})),
        max_fds_(Desc::New("process_max_fds", "Maximum number of open file descriptors.", {})),
        vsize_(Desc::New("process_virtual_memory_bytes", "Virtual memory size in bytes.", {})),
        rss_(Desc::New("process_resident_memory_bytes", "Resident memory size in bytes.", {})),
        start_(Desc::New("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.", {})) {}

  void Describe(DescSink& sink) override {
    for (const auto* d : {&cpu_, &open_fds_, &max_fds_, &vsize_, &rss_, &start_}) sink.Send(*d);
  }

  void Collect(MetricSink& sink) override {
    GaugeSet out(sink);
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    StatFields st;
    if (ReadStat(&st) && ticks > 0) {
      out.Send(cpu_, ValueType::kCounter, (st.utime_ticks + st.stime_ticks) / ticks);
      out.Send(vsize_, ValueType::kGauge, st.vsize);
      out.Send(rss_, ValueType::kGauge, st.rss_pages * page);
      double boot;
      if (BootTime(&boot)) out.Send(start_, ValueType::kGauge, boot + st.start_ticks / ticks);
    }
    double fds;
    if (OpenFds(&fds)) out.Send(open_fds_, ValueType::kGauge, fds);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      out.Send(max_fds_, ValueType::kGauge, static_cast<double>(lim.rlim_cur));
    }
  }

 private:
  DescPtr cpu_, open_fds_, max_fds_, vsize_, rss_, start_;
};

class RuntimeCollector : public Collector {
 public:
  RuntimeCollector()
      : threads_(Desc::New("process_threads", "Number of OS threads in the process.", {})),
        arena_(Desc::New("runtime_malloc_arena_bytes",
                         "Bytes of heap the allocator obtained from the system with brk.", {})),
        mmap_(Desc::New("runtime_malloc_mmap_bytes",
                        "Bytes the allocator holds in separately mapped regions.", {})),
        in_use_(Desc::New("runtime_malloc_in_use_bytes", "Bytes allocated and not yet freed.", {})),
        free_(Desc::New("runtime_malloc_free_bytes",
                        "Bytes held by the allocator that are free for reuse.", {})) {}

  void Describe(DescSink& sink) override {
    for (const auto* d : {&threads_, &arena_, &mmap_, &in_use_, &free_}) sink.Send(*d);
  }

  void Collect(MetricSink& sink) override {
    GaugeSet out(sink);
    StatFields st;
    if (ReadStat(&st)) out.Send(threads_, ValueType::kGauge, st.threads);
    struct mallinfo2 mi = mallinfo2();
    out.Send(arena_, ValueType::kGauge, static_cast<double>(mi.arena));
    out.Send(mmap_, ValueType::kGauge, static_cast<double>(mi.hblkhd));
    out.Send(in_use_, ValueType::kGauge, static_cast<double>(mi.uordblks + mi.hblkhd));
    out.Send(free_, ValueType::kGauge, static_cast<double>(mi.fordblks));
  }

 private:
  DescPtr threads_, arena_, mmap_, in_use_, free_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }
std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace platform::metrics
