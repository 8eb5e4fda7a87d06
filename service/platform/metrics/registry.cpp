/*
 * Stores counts in per-thread cells and turns them into the Prometheus text. Registration checks a
 * series, files it under its family and reserves neighbouring cell indices where it needs them;
 * the handle it returns carries the index, so counting goes straight to the thread's own cells
 * without the registry's lock. Expose walks the families in order and either calls a series'
 * function or sums its cells over live and ended threads. The cells are one process-wide store
 * that all registries share. Where both locks are needed, the registry's is taken first and the
 * cells' second.
 */
#include "platform/metrics/registry.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarvex::platform::metrics {

// --- cells ------------------------------------------------------------------------------------
//
// Every series owns cells (a counter one, a histogram one per bucket and one for the sum), the
// same indices in every thread. A thread's cells come in chunks, made by the thread at its first
// write into them; only the owning thread writes a cell, so a write is a plain load and store,
// and a scrape reads every thread's cells under `mu`. A thread that ends adds its cells to
// `retired` under `mu` before they go, so nothing it counted is lost.
namespace internal {
namespace {

// An index splits into chunk and slot: 1,300 is chunk 2, slot 276.
constexpr std::size_t kChunkCells = 512;
constexpr std::size_t kChunks = 256;  // 131,072 cells a process at most

// The alignment keeps two threads' chunks off a common 64-byte cache line. Cells start at zero and
// are atomic because a scrape reads them while their owner writes.
struct alignas(64) Chunk {
  std::atomic<std::uint64_t> cell[kChunkCells]{};
};

struct ThreadCells {
  std::atomic<Chunk*> chunks[kChunks]{};
  // Takes no lock: Detach has already unlisted the object, so no scrape can reach the chunks.
  ~ThreadCells() {
    for (auto& c : chunks) delete c.load(std::memory_order_relaxed);
  }
};

struct Cells {
  std::mutex mu;
  std::vector<ThreadCells*> threads;   // guarded by mu
  std::vector<std::uint64_t> retired;  // guarded by mu; what ended threads counted
  std::uint32_t used = 0;              // guarded by mu; cells handed out
};

// Never destroyed: threads may still count while statics are torn down.
Cells& cells() {
  static Cells* c = new Cells;
  return *c;
}

// A plain pointer apart from `detach`, so the hot path reads it without any initialisation check.
constinit thread_local ThreadCells* threadCells = nullptr;

struct Detach {
  ~Detach() {
    ThreadCells* t = threadCells;
    if (t == nullptr) return;
    Cells& all = cells();
    // Held over both the adding and the unlisting, so that no sum sees these cells twice or not at
    // all.
    std::scoped_lock lock(all.mu);
    // `retired` may lag behind `used`, since series can be added after the last thread ended.
    if (all.retired.size() < all.used) all.retired.resize(all.used);
    for (std::size_t c = 0; c < kChunks; ++c) {
      Chunk* chunk = t->chunks[c].load(std::memory_order_relaxed);
      if (chunk == nullptr) continue;
      for (std::size_t i = 0; i < kChunkCells && c * kChunkCells + i < all.used; ++i)
        all.retired[c * kChunkCells + i] += chunk->cell[i].load(std::memory_order_relaxed);
    }
    std::erase(all.threads, t);
    // A count from a later thread_local destructor then attaches anew instead of writing to freed
    // cells.
    threadCells = nullptr;
    delete t;
  }
};
thread_local Detach detach;

ThreadCells* attach() {
  auto* t = new ThreadCells;
  {
    Cells& all = cells();
    std::scoped_lock lock(all.mu);
    // Listed before its first write, so that no count is out of a scrape's reach.
    all.threads.push_back(t);
  }
  threadCells = t;
  (void)&detach;  // its destructor runs at the thread's end
  return t;
}

Chunk* grow(ThreadCells* t, std::size_t c) {
  auto* chunk = new Chunk;
  // Pairs with the acquire load in sum(): a scrape that sees the pointer also sees the zeroed
  // cells behind it.
  t->chunks[c].store(chunk, std::memory_order_release);
  return chunk;
}

// REQUIRES: cells().mu held.
std::uint64_t sum(std::uint32_t index) {
  Cells& all = cells();
  // A cell handed out since `retired` last grew has no entry there yet and starts from zero.
  std::uint64_t total = index < all.retired.size() ? all.retired[index] : 0;
  const std::size_t c = index / kChunkCells;
  for (ThreadCells* t : all.threads) {
    if (Chunk* chunk = t->chunks[c].load(std::memory_order_acquire))
      total += chunk->cell[index % kChunkCells].load(std::memory_order_relaxed);
  }
  return total;
}

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

// Reserves `n` neighbouring cells and returns the first; with 10 used, a request for 4 returns 10
// and leaves 14. Indices are never given back, not even when a registry is destroyed.
std::uint32_t allocate(std::uint32_t n) {
  Cells& all = cells();
  std::scoped_lock lock(all.mu);
  if (all.used + n > kChunks * kChunkCells) fault("more series than cells");
  std::uint32_t first = all.used;
  all.used += n;
  return first;
}

}  // namespace

// Relies on `index` coming from allocate(), as nothing here checks the range. A thread's first
// count pays for the lock in attach(), and its first in each chunk for an allocation.
void AddToCell(std::uint32_t index, std::uint64_t n) {
  ThreadCells* t = threadCells;
  if (t == nullptr) [[unlikely]]
    t = attach();
  const std::size_t c = index / kChunkCells;
  Chunk* chunk = t->chunks[c].load(std::memory_order_relaxed);
  if (chunk == nullptr) [[unlikely]]
    chunk = grow(t, c);
  std::atomic<std::uint64_t>& cell = chunk->cell[index % kChunkCells];
  // Unsigned wrap-around carries negative gauge steps: 1 plus 2^64-3 (for -3) gives 2^64-2, which
  // Expose reads as -2.
  cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace internal

// --- families ---------------------------------------------------------------------------------

namespace {

enum class Kind { kCounter, kGauge, kHistogram };

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// `colon` is true for metric names and false for label names.
bool nameChar(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  const bool digit = c >= '0' && c <= '9';
  return letter || (colon && c == ':') || (!first && digit);
}

bool validName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!nameChar(name[i], i == 0, colon)) return false;
  return true;
}

void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form that reads back to the same double is at most 24 characters, so the buffer
    // suffices.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

// Help text: a backslash and a line feed are escaped; label values also escape a double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// `le` comes after the series' own labels; left empty it is not written, and without any label the
// braces go too. Names need no escaping because add() admits only letters, digits and underscores.
void appendLabels(std::string& out, const Labels& labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += k;
    out += "=\"";
    appendEscaped(out, v, true);
    out.push_back('"');
  }
  if (!le.empty()) {
    if (!first) out.push_back(',');
    out += "le=\"";
    out += le;
    out.push_back('"');
  }
  out.push_back('}');
}

}  // namespace

struct Registry::Impl {
  // Held by pointer in its family, so its address stays put while others are added; a Histogram
  // handle points at `bounds`, which must not change once handed out.
  struct Series {
    Labels labels;
    std::uint32_t cell = 0;
    bool hideZero = false;
    std::function<double()> read;                      // set for a series read at each scrape
    std::function<std::optional<double>()> readIfAny;  // or this, for one that may have none
    std::vector<std::uint64_t> bounds;                 // histograms
    double perUnit = 1;                                // histograms
  };
  // `series` is never empty once add() returns, which the label check there relies on.
  struct Family {
    std::string name, help;
    Kind kind;
    std::vector<std::unique_ptr<Series>> series;
  };

  std::mutex mu;
  std::vector<std::unique_ptr<Family>> families;  // guarded by mu

  // REQUIRES: mu held.
  Series& add(std::string_view name, std::string_view help, Kind kind, Labels labels) {
    if (!validName(name, true)) internal::fault("invalid metric name " + std::string(name));
    for (const auto& [k, v] : labels) {
      // Prometheus keeps `__` names for itself, and a histogram's `le` is written by Expose.
      if (!validName(k, false) || k.starts_with("__") || (kind == Kind::kHistogram && k == "le"))
        internal::fault("invalid label name " + k + " of " + std::string(name));
    }
    Family* family = nullptr;
    for (auto& f : families)
      if (f->name == name) family = f.get();
    if (family == nullptr) {
      families.push_back(std::make_unique<Family>(Family{
          .name = std::string(name), .help = std::string(help), .kind = kind, .series = {}}));
      family = families.back().get();
    } else {
      if (family->kind != kind) internal::fault("metric " + std::string(name) + " of two kinds");
      // Names are compared in order, so {a, b} and {b, a} do not match.
      const Labels& other = family->series.front()->labels;
      bool sameNames = other.size() == labels.size();
      for (std::size_t i = 0; sameNames && i < labels.size(); ++i)
        sameNames = other[i].first == labels[i].first;
      if (!sameNames) internal::fault("metric " + std::string(name) + " with other label names");
      for (auto& s : family->series)
        if (s->labels == labels) internal::fault("metric " + std::string(name) + " made twice");
    }
    family->series.push_back(std::make_unique<Series>());
    Series& s = *family->series.back();
    s.labels = std::move(labels);
    return s;
  }
};

Registry::Registry() : impl(std::make_unique<Impl>()) {}
Registry::~Registry() = default;

Counter Registry::AddCounter(std::string_view name, std::string_view help, Labels labels,
                             bool hideZero) {
  std::scoped_lock lock(impl->mu);
  Impl::Series& s = impl->add(name, help, Kind::kCounter, std::move(labels));
  // Still under the lock: a scrape before this would read cell 0, which may be another series'.
  s.cell = internal::allocate(1);
  s.hideZero = hideZero;
  return Counter(s.cell);
}

Gauge Registry::AddGauge(std::string_view name, std::string_view help, Labels labels) {
  std::scoped_lock lock(impl->mu);
  Impl::Series& s = impl->add(name, help, Kind::kGauge, std::move(labels));
  s.cell = internal::allocate(1);
  return Gauge(s.cell);
}

Histogram Registry::AddHistogram(std::string_view name, std::string_view help,
                                 std::vector<std::uint64_t> bounds, double perUnit, Labels labels) {
  // Strictly rising, as Observe stops at the first bound not below the value. No bounds at all
  // passes and leaves only the +Inf bucket.
  for (std::size_t i = 1; i < bounds.size(); ++i)
    if (bounds[i] <= bounds[i - 1]) internal::fault("histogram " + std::string(name) + " bounds");
  std::scoped_lock lock(impl->mu);
  Impl::Series& s = impl->add(name, help, Kind::kHistogram, std::move(labels));
  s.bounds = std::move(bounds);
  s.perUnit = perUnit;
  // One cell per bound, one for +Inf and one for the sum: bounds {1000, 5000} take 4.
  s.cell = internal::allocate(static_cast<std::uint32_t>(s.bounds.size()) + 2);
  // The handle points into the series, so it must not be used after the registry is gone.
  return Histogram(s.cell, &s.bounds);
}

void Registry::AddCounterFunc(std::string_view name, std::string_view help, Labels labels,
                              std::function<double()> read) {
  std::scoped_lock lock(impl->mu);
  // Takes no cell; Expose looks for the function first.
  impl->add(name, help, Kind::kCounter, std::move(labels)).read = std::move(read);
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                            std::function<double()> read) {
  std::scoped_lock lock(impl->mu);
  impl->add(name, help, Kind::kGauge, std::move(labels)).read = std::move(read);
}

void Registry::AddOptionalGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                                    std::function<std::optional<double>()> read) {
  std::scoped_lock lock(impl->mu);
  impl->add(name, help, Kind::kGauge, std::move(labels)).readIfAny = std::move(read);
}

std::string Registry::Expose() const {
  std::string out;
  // Held to the end, callbacks included; one that calls back into this registry would deadlock.
  std::scoped_lock lock(impl->mu);
  for (const auto& f : impl->families) {
    out += "# HELP ";
    out += f->name;
    out.push_back(' ');
    appendEscaped(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out.push_back(' ');
    out += kindName(f->kind);
    out.push_back('\n');
    for (const auto& s : f->series) {
      if (s->read || s->readIfAny) {
        const std::optional<double> v = s->read ? s->read() : s->readIfAny();
        if (!v) continue;
        out += f->name;
        appendLabels(out, s->labels);
        out.push_back(' ');
        appendNumber(out, *v);
        out.push_back('\n');
        continue;
      }
      const std::size_t n = f->kind == Kind::kHistogram ? s->bounds.size() + 2 : 1;
      std::vector<std::uint64_t> v(n);
      {
        // Taken anew for each series, so starting and ending threads need not wait out the whole
        // scrape. Counting goes on meanwhile, so a histogram's sum and buckets can be slightly
        // apart.
        std::scoped_lock cellsLock(internal::cells().mu);
        for (std::size_t i = 0; i < n; ++i)
          v[i] = internal::sum(s->cell + static_cast<std::uint32_t>(i));
      }
      if (f->kind == Kind::kCounter) {
        if (s->hideZero && v[0] == 0) continue;
        out += f->name;
        appendLabels(out, s->labels);
        out.push_back(' ');
        out += std::to_string(v[0]);
        out.push_back('\n');
      } else if (f->kind == Kind::kGauge) {
        out += f->name;
        appendLabels(out, s->labels);
        out.push_back(' ');
        out += std::to_string(static_cast<std::int64_t>(v[0]));
        out.push_back('\n');
      } else {
        std::uint64_t cumulative = 0;
        // Cells count their own bucket only, while the format wants running totals: 1, 1, 1 become
        // 1, 2, 3.
        for (std::size_t i = 0; i <= s->bounds.size(); ++i) {
          cumulative += v[i];
          std::string le;
          if (i < s->bounds.size()) {
            appendNumber(le, static_cast<double>(s->bounds[i]) / s->perUnit);
          } else {
            le = "+Inf";
          }
          out += f->name;
          out += "_bucket";
          appendLabels(out, s->labels, le);
          out.push_back(' ');
          out += std::to_string(cumulative);
          out.push_back('\n');
        }
        out += f->name;
        out += "_sum";
        appendLabels(out, s->labels);
        out.push_back(' ');
        appendNumber(out, static_cast<double>(v[n - 1]) / s->perUnit);
        out += '\n';
        out += f->name;
        out += "_count";
        appendLabels(out, s->labels);
        out.push_back(' ');
        // The running total after the last bucket, so the count equals the +Inf bucket by
        // construction.
        out += std::to_string(cumulative);
        out.push_back('\n');
      }
    }
  }
  return out;
}

}  // namespace tarvex::platform::metrics
