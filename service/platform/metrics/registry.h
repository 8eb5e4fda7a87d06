// Registry: the service's counters, gauges and histograms, and their Prometheus text exposition.
//
//   Registry reg;
//   Counter served = reg.AddCounter("tarvex_http_requests_total", "Requests answered.",
//                                   {{"route", "/x"}, {"method", "GET"}, {"code", "200"}});
//   served.Add();                         // on any thread, no lock, no shared cache line
//   std::string text = reg.Expose();      // "# HELP ...\n# TYPE ...\ntarvex_http_...{...} 1\n"
//
// Counting is on the hot path of every request, so a write touches only the calling thread's
// own cell (a plain load and store, no atomic read-modify-write, no line shared with another
// thread); a scrape sums the cells of every thread, and of the threads that have ended, under
// the registry's lock. A series is made once, at start, and its handle kept: making one takes
// the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::platform::metrics {

// The labels of one series, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

namespace internal {
// Adds `n` to the calling thread's cell `index`, made on its first use.
void AddToCell(std::uint32_t index, std::uint64_t n);
inline constexpr std::uint32_t kNoCell = ~std::uint32_t{0};
}  // namespace internal

// Counter
// A count that only grows. Cheap to copy; valid as long as the process.
class Counter {
 public:
  Counter() = default;  // counts nowhere: for series a configuration leaves out
  void Add(std::uint64_t n = 1) const {
    if (cell != internal::kNoCell) internal::AddToCell(cell, n);
  }

 private:
  friend class Registry;
  explicit Counter(std::uint32_t c) : cell(c) {}
  std::uint32_t cell = internal::kNoCell;
};

// Gauge
// A level that goes up and down (connections open): each thread adds what it saw, and the sum
// is the level. A rise on one thread and its fall on another sum to zero.
class Gauge {
 public:
  Gauge() = default;
  void Add(std::int64_t n) const {
    if (cell != internal::kNoCell) internal::AddToCell(cell, static_cast<std::uint64_t>(n));
  }
  void Inc() const { Add(1); }
  void Dec() const { Add(-1); }

 private:
  friend class Registry;
  explicit Gauge(std::uint32_t c) : cell(c) {}
  std::uint32_t cell = internal::kNoCell;
};

// Histogram
// Observations in integer units (nanoseconds, bytes), counted in buckets with upper bounds in
// the same units; exposed divided by the histogram's `perUnit` (1e9 for nanoseconds as seconds).
class Histogram {
 public:
  Histogram() = default;
  void Observe(std::uint64_t value) const {
    if (bounds == nullptr) return;
    std::uint32_t i = 0;
    const auto n = static_cast<std::uint32_t>(bounds->size());
    while (i < n && value > (*bounds)[i]) ++i;
    internal::AddToCell(base + i, 1);
    internal::AddToCell(base + n + 1, value);
  }

 private:
  friend class Registry;
  Histogram(std::uint32_t b, const std::vector<std::uint64_t>* bs) : base(b), bounds(bs) {}
  std::uint32_t base = 0;  // bucket cells, the last for +Inf; then the sum
  const std::vector<std::uint64_t>* bounds = nullptr;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registry::AddCounter(), AddGauge(), AddHistogram()
  // Add one series to the family `name` (made by its first series, with `help`); every series
  // of a family has the same kind and the same label names. A series with `hideZero` is left
  // out of the exposition until it has counted something: for families whose label values are
  // many combinations (route, method, status), most never seen. A name or label that Prometheus
  // does not accept, a kind that differs from the family's, or a series that exists already is a
  // fault of the program: it is named on standard error and the process aborts.
  Counter AddCounter(std::string_view name, std::string_view help, Labels labels = {},
                     bool hideZero = false);
  Gauge AddGauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram AddHistogram(std::string_view name, std::string_view help,
                         std::vector<std::uint64_t> bounds, double perUnit, Labels labels = {});

  // Registry::AddCounterFunc(), AddGaugeFunc()
  // A series whose value `read` gives at each scrape (the process's CPU time, a store's size).
  // `read` runs on the scraping thread under the registry's lock, so it must not add series.
  void AddCounterFunc(std::string_view name, std::string_view help, Labels labels,
                      std::function<double()> read);
  void AddGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                    std::function<double()> read);
  // Registry::AddOptionalGaugeFunc()
  // A gauge as `AddGaugeFunc`'s whose `read` may have no value (a count that could not be
  // taken): its series is then left out of that exposition.
  void AddOptionalGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                            std::function<std::optional<double>()> read);

  // Registry::Expose()
  // Every family in the order of its first series, in the Prometheus text format 0.0.4.
  std::string Expose() const;

  // The content type of `Expose`'s text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::platform::metrics
