#include "platform/metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/base/allocator.h"
#include "platform/base/unique_fd.h"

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

// Reads a small /proc file whole into `buf`; returns its length, or 0.
size_t ReadSmallFile(const char* path, char* buf, size_t cap) {
  const platform::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  size_t n = 0;
  while (n < cap) {
    const ssize_t r = read(fd.get(), buf + n, cap - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  return n;
}

// Fields of /proc/self/stat after the command name, which may itself hold
// blanks and parentheses and so is skipped up to the last ')'. Read on every
// scrape, so parsed in place rather than through streams.
bool ReadStat(StatFields* f) {
  char buf[1024];
  const size_t len = ReadSmallFile("/proc/self/stat", buf, sizeof buf - 1);
  if (len == 0) return false;
  buf[len] = '\0';
  const char* p = static_cast<const char*>(memrchr(buf, ')', len));
  if (p == nullptr) return false;
  ++p;
  // Field 3 (state) is the first after the name; count from there.
  for (int n = 3;; ++n) {
    while (*p == ' ' || *p == '\n') ++p;
    if (*p == '\0') return false;
    const char* end = p;
    while (*end != ' ' && *end != '\n' && *end != '\0') ++end;
    double v = 0;
    if (n >= 14) v = std::strtod(p, nullptr);
    switch (n) {
      case 14: f->utime_ticks = v; break;
      case 15: f->stime_ticks = v; break;
      case 20: f->threads = v; break;
      case 22: f->start_ticks = v; break;
      case 23: f->vsize = v; break;
      case 24: f->rss_pages = v; return true;
      default: break;
    }
    p = end;
  }
}

bool ReadBootTime(double* seconds) {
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

// The boot time, read once: /proc/stat lists every CPU and costs more to
// produce than the rest of the process metrics together, and the process's
// start time does not move.
bool BootTime(double* seconds) {
  static const std::optional<double> kBoot = [] {
    double s = 0;
    return ReadBootTime(&s) ? std::optional<double>(s) : std::nullopt;
  }();
  if (!kBoot) return false;
  *seconds = *kBoot;
  return true;
}

// The kernel gives the number of open descriptors as the size of the
// directory (Linux 6.2 on), without the listing that costs microseconds per
// descriptor; older kernels report 0 there and are counted by listing.
bool OpenFds(double* count) {
  struct stat st {};
  if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
    *count = static_cast<double>(st.st_size);
    return true;
  }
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
    struct mallinfo2 mi = platform::AllocatorFigures();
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
