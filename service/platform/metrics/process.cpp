/*
 * Supplies a registry with the calling process's own figures, read from procfs and system calls.
 * AddProcessMetrics registers small reader functions that the registry calls at each scrape; they
 * keep no state between calls, so every scrape opens its sources afresh. A reader whose source
 * fails returns NaN instead of throwing, which leaves the figures from other sources intact. Only
 * the start time is worked out at registration and then kept.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvex::platform::metrics {
namespace {

// The fields of /proc/self/stat after the command's name, which may hold spaces and
// parentheses and ends at the last ')': field 3 (state) is the first.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The last parenthesis counts: in `7 (a) b) S 1` the name is `a) b`, and a search for the first
  // would take `b)` for the state.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// Field `n` of /proc/self/stat (numbered as proc(5) does), or NaN.
double statField(std::size_t n) {
  std::vector<std::string> f = statFields();
  // Field 3 sits at index 0, so 20 is at index 17; an unreadable file gives no fields and ends
  // here too.
  if (n < 3 || n - 3 >= f.size()) return NAN;
  return std::strtod(f[n - 3].c_str(), nullptr);
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = NAN;
      in >> t;
      return t;
    }
    // Drops the rest of the line, so that its numbers are not taken for keys.
    in.ignore(1 << 20, '\n');
  }
  return NAN;
}

double cpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return NAN;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// /proc/self/statm: sizes in pages, the whole first, the resident second.
double memoryBytes(int field) {
  std::ifstream in("/proc/self/statm");
  double pages[2] = {NAN, NAN};
  in >> pages[0] >> pages[1];
  if (!in) return NAN;
  return pages[field] * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double openFiles() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return NAN;
  double n = 0;
  // The dot test drops `.` and `..`; with three files open the loop counts four, as `dir` holds
  // one itself.
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

double maxFiles() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return NAN;
  return l.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(l.rlim_cur);
}

}  // namespace

void AddProcessMetrics(Registry& r) {
  r.AddCounterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   {}, cpuSeconds);
  r.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                 [] { return memoryBytes(1); });
  r.AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                 [] { return memoryBytes(0); });
  r.AddGaugeFunc("process_open_fds", "Number of open file descriptors.", {}, openFiles);
  r.AddGaugeFunc("process_max_fds", "Maximum number of open file descriptors.", {}, maxFiles);
  r.AddGaugeFunc("process_threads", "Number of OS threads in the process.", {},
                 [] { return statField(20); });
  // Read once: the start never changes.
  const double start = bootTime() + statField(22) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Field 22 counts clock ticks since boot: a boot at 1,000,000 and 2,500 ticks at 100 a second
  // give 1,000,025. NaN in either part carries into `start`.
  r.AddGaugeFunc("process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", {},
                 [start] { return start; });
}

}  // namespace tarvex::platform::metrics
