/*
 * Counts and times the API's requests, and tells probes, scrapers and the service manager how the
 * process is doing. Counters are registered in the constructor; the handler from Counted then
 * picks them by route, method and status once a request is done. Lifecycle calls such as Listening
 * and Stopping change the health state first and notify the manager after, and /readyz answers
 * from that same state. The handlers here keep a pointer to the Observer, so it must outlive them.
 * A listener from Listen needs Stop before its last reference goes.
 */
#include "observe.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/base/diag.h"
#include "platform/http/mux.h"
#include "platform/metrics/process.h"
#include "store/census.h"

namespace tarvex {
namespace {

namespace http = platform::http;
namespace metrics = platform::metrics;
using Clock = std::chrono::steady_clock;

// Shared by the constructor and count, so a series added later for a rare status joins the same
// metric.
constexpr std::string_view kRequests = "tarvex_http_requests_total";
constexpr std::string_view kRequestsHelp = "Requests answered, by route, method and status.";

// The routes as the router names them, and "other" for what no route takes.
constexpr std::array<std::string_view, 6> kRouteNames = {"/admin/per-diem-rates/",
                                                         "/admin/per-diem-rates/{rate_id}",
                                                         "/admin/per-diem-rates/{rate_id}/retire",
                                                         "/admin/per-diem-rates/in-force",
                                                         "/admin/per-diem-rates/tables",
                                                         "other"};
// "other" must stay last: methodOf leaves it out of its search and returns its index when nothing
// matched.
constexpr std::array<std::string_view, 4> kMethodNames = {"GET", "HEAD", "POST", "other"};

// The route of the router's `pattern` ("GET /admin/per-diem-rates/{$}"), an index of
// kRouteNames: its path without the end marker; "other" for what no route took.
static_assert(kRouteNames.size() == 6, "Observer::kRoutes counts these");
// "GET /admin/per-diem-rates/{$}" loses "GET " and then the three characters "{$}", which leaves
// "/admin/per-diem-rates/", index 0. An empty pattern matches no name and gives 5, "other".
std::size_t routeOf(std::string_view pattern) {
  if (const std::size_t sp = pattern.find(' '); sp != std::string_view::npos)
    pattern.remove_prefix(sp + 1);
  if (pattern.ends_with("{$}")) pattern.remove_suffix(3);
  for (std::size_t i = 0; i + 1 < kRouteNames.size(); ++i)
    if (pattern == kRouteNames[i]) return i;
  return kRouteNames.size() - 1;
}

// The comparison is exact, so "PUT" and "get" both give 3. Whatever method a client sends, the
// number of series stays bounded.
std::size_t methodOf(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethodNames.size(); ++i)
    if (method == kMethodNames[i]) return i;
  return kMethodNames.size() - 1;
}

// The no-store header keeps a cache from answering a later probe with an old state.
void answer(http::ResponseWriter& w, int code, std::string_view body) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(code);
  w.Write(body);
}

}  // namespace

// Callbacks registered here point into this object's own members, so it must stay at one address
// while the registry is in use.
Observer::Observer(std::string_view version, std::string_view store)
    : notify(platform::Notifier::FromEnvironment()) {
  // The indices are those count uses: routeOf's result, methodOf's result and the position in
  // kCodes. Reordering one of the name arrays moves its labels along with it.
  for (std::size_t r = 0; r < kRoutes; ++r) {
    for (std::size_t m = 0; m < kMethods; ++m) {
      for (std::size_t c = 0; c < kCodes.size(); ++c) {
        requests[r][m][c] = reg.AddCounter(kRequests, kRequestsHelp,
                                           {{"route", std::string(kRouteNames[r])},
                                            {"method", std::string(kMethodNames[m])},
                                            {"code", std::to_string(kCodes[c])}},
                                           true);
      }
    }
  }
  // Counted observes whole nanoseconds while the metric's name promises seconds; 1e9 is the ratio
  // between the two.
  for (std::size_t r = 0; r < kRoutes; ++r) {
    durations[r] = reg.AddHistogram(
        "tarvex_http_request_duration_seconds",
        "Time from a request's arrival at the handler to its response being ready, by route.",
        metrics::DurationBounds(), 1e9, {{"route", std::string(kRouteNames[r])}});
  }
  // The order decides which slot of refusals carries which label, so code that indexes refusals
  // must keep to it.
  constexpr std::array<std::string_view, 5> kinds = {"off_loopback", "cross_site", "host", "limit",
                                                     "unidentified"};
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    refusals[k] =
        reg.AddCounter("tarvex_http_refusals_total",
                       "Requests refused before routing, by kind (403 off loopback, "
                       "cross-site, unknown host, unidentified caller; limit: a client made to "
                       "wait for room at the connection limit).",
                       {{"kind", std::string(kinds[k])}});
  }
  server.open = reg.AddGauge("tarvex_http_connections_open",
                             "Connections of the API listener open now, idle ones included.");
  server.idle =
      reg.AddGauge("tarvex_http_connections_idle",
                   "Kept-alive connections of the API listener waiting for their next request.");
  for (const auto& [stateName, count] :
       {std::pair{"active", &stored.active}, std::pair{"retired", &stored.retired}}) {
    // The callback copies the pointer to the count, not the pair, so it stays valid after the
    // loop's temporary list is gone.
    reg.AddOptionalGaugeFunc(
        "tarvex_rates_stored",
        "Rates stored, by state: active (no last day, or one not before today, UTC) and "
        "retired; absent when the store could not count them.",
        {{"state", stateName}}, [count]() -> std::optional<double> {
          const std::int64_t n = count->load(std::memory_order_relaxed);
          // countRates stores -1 after a failed count; the series then disappears instead of
          // showing a false zero.
          if (n < 0) return std::nullopt;
          return static_cast<double>(n);
        });
  }
  reg.AddGaugeFunc("tarvex_build_info", "The running build: its version and store.",
                   {{"version", std::string(version)}, {"store", std::string(store)}},
                   [] { return 1.0; });
  reg.AddCounterFunc("tarvex_diagnostics_suppressed_total",
                     "Diagnostics on standard error dropped beyond their rate limit or while the "
                     "output took nothing.",
                     {}, [] { return static_cast<double>(platform::DiagDropped()); });
  metrics::AddProcessMetrics(reg);
}

// Statuses in kCodes go straight to a counter made in the constructor, without taking otherMu; the
// rest get a series on first use.
void Observer::count(std::size_t route, std::size_t method, int code) const {
  for (std::size_t c = 0; c < kCodes.size(); ++c) {
    if (kCodes[c] == code) {
      requests[route][method][c].Add();
      return;
    }
  }
  // A status the service does not usually answer with: rare, so a lock is no cost here.
  std::string key = std::string(kRouteNames[route]) + ' ' + std::string(kMethodNames[method]) +
                    ' ' + std::to_string(code);
  // Held over both lookup and insertion, so two requests that bring the same new status at once
  // cannot register its series twice.
  std::scoped_lock lock(otherMu);
  auto it = other.find(key);
  if (it == other.end()) {
    metrics::Counter c = const_cast<metrics::Registry&>(reg).AddCounter(
        kRequests, kRequestsHelp,
        {{"route", std::string(kRouteNames[route])},
         {"method", std::string(kMethodNames[method])},
         {"code", std::to_string(code)}});
    // The key is moved only now that the lookup is done with it; a later request with the same
    // three parts finds this counter.
    it = other.emplace(std::move(key), c).first;
  }
  it->second.Add();
}

// The coroutine reads this and inner from the lambda object itself, so the returned handler must
// outlive each request it has started.
http::Handler Observer::Counted(http::Handler inner) {
  return [this, inner = std::move(inner)](http::ResponseWriter& w,
                                          const http::Request& r) -> platform::Task<void> {
    const Clock::time_point start = Clock::now();
    // Route and status are known only after this. An exception from inner passes through and
    // leaves the request uncounted.
    co_await inner(w, r);
    const std::size_t route = routeOf(w.route());  // the router told it
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    durations[route].Observe(static_cast<std::uint64_t>(took.count()));
    count(route, methodOf(r.method()), w.statusCode());
  };
}

// The server's own answers took no route: they count as "other", beside the router's 404s.
void Observer::ServerTally::Answered(int status, std::string_view method) {
  // Only the count is raised: such an answer never passed through Counted, so there is no duration
  // to observe.
  obs.count(kRouteNames.size() - 1, methodOf(method), status);
}

// Runs on each scrape. A null store, or one that is no Census, leaves the stored counts as they
// were.
platform::Task<void> Observer::countRates(const platform::Context& ctx, store::RateStore* rates) {
  auto* census = dynamic_cast<store::Census*>(rates);
  if (census == nullptr) co_return;  // the placeholder keeps none
  auto got = co_await census->CountRates(ctx);
  stored.active.store(got ? got->Active : -1, std::memory_order_relaxed);
  stored.retired.store(got ? got->Retired : -1, std::memory_order_relaxed);
}

// What the service manager cannot take is lost: it changes nothing of the service.
void Observer::Tell(std::string_view message) const { (void)notify.Send(message); }
void Observer::TellStatus(std::string_view text) const { (void)notify.Status(text); }

// The state changes before the message goes out, so a probe prompted by READY=1 already finds it.
void Observer::Listening() {
  state.Listening();
  Tell("READY=1\nSTATUS=serving");
}

void Observer::ServingFailed(std::string_view err) {
  state.ServingFailed(err);
  TellStatus("serving failed: " + std::string(err));
}

void Observer::Stopping() {
  state.Stopping();
  Tell("STOPPING=1\nSTATUS=shutting down");
}

// The server's handler points at mux and the thread at srv, so the destructor joins before either
// member is destroyed.
struct Observer::Listener {
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  std::thread thread;
  // Blocks until ListenAndServe returns, which for a running server takes a call to Stop first.
  ~Listener() {
    if (thread.joinable()) thread.join();
  }
};

std::shared_ptr<Observer::Listener> Observer::Listen(const std::string& address,
                                                     std::shared_ptr<store::RateStore> rates) {
  if (address.empty()) return nullptr;
  auto l = std::make_shared<Listener>();
  l->mux.Handle(
      "GET /metrics",
      [this, rates](http::ResponseWriter& w, const http::Request& r) -> platform::Task<void> {
        // Must come before Expose, whose gauge callbacks read the counts this stores.
        co_await countRates(r.ctx(), rates.get());
        w.header().Set("Content-Type", std::string(metrics::Registry::kContentType));
        w.header().Set("Cache-Control", "no-store");
        w.Write(reg.Expose());
      });
  // Looks at neither the health state nor the store, so a database outage does not make the
  // process appear dead.
  l->mux.Handle("GET /livez",
                [](http::ResponseWriter& w, const http::Request&) -> platform::Task<void> {
                  answer(w, 200, "ok\n");
                  co_return;
                });
  l->mux.Handle(
      "GET /readyz",
      [this, rates](http::ResponseWriter& w, const http::Request& r) -> platform::Task<void> {
        // On PostgreSQL, a database that has not answered lately is asked once more: any answer,
        // the rate or its absence, shows it there.
        if (state.ExpectsDatabase() && state.DatabaseStale() && rates) {
          auto got = co_await rates->Get(r.ctx(), "PDR-1");
          if (got || Is(got.error(), store::ErrNotFound)) {
            state.DatabaseAnswered();
          } else {
            // "per_diem_rate: database unavailable: <libpq's reason>": the reason is enough.
            constexpr std::string_view unavailable = "database unavailable: ";
            std::string_view why = got.error().text();
            // "per_diem_rate: database unavailable: timeout" becomes "timeout"; a text without the
            // marker is passed on whole.
            if (const std::size_t at = why.find(unavailable); at != std::string_view::npos)
              why.remove_prefix(at + unavailable.size());
            state.DatabaseFailed(why);
          }
        }
        // Read after the query above, so this very answer reflects it. An empty reason means ready
        // and gives 200; otherwise the reason is the body of a 503.
        const std::string why = state.NotReady();
        answer(w, why.empty() ? 200 : 503, why.empty() ? "ok\n" : why + "\n");
      });
  l->srv = std::make_unique<http::Server>(http::ServerOptions{
      .address = address,
      .handler = [mux = &l->mux](http::ResponseWriter& w,
                                 const http::Request& r) { return mux->ServeHTTP(w, r); },
      .readHeaderTimeout = std::chrono::seconds(5),
      .connContext = {},
      .headGuard = {},
      .ioThreads = 1,
      .maxConnections = 64,
  });
  // Takes the bare server pointer, not l: a shared reference held by the thread would keep the
  // Listener alive, and its destructor could not run to join the thread.
  l->thread = std::thread([srv = l->srv.get(), address] {
    platform::Error err = srv->ListenAndServe();
    // ErrServerClosed is the normal end after Stop. Another error, such as an address in use, is
    // only printed, and the API goes on without this listener.
    if (!err.ok() && !Is(err, http::ErrServerClosed))
      std::fprintf(stderr, "tarvex: metrics listener: %s\n", err.text().c_str());
  });
  return l;
}

// The deadline is already now, so probes in progress get no grace. Null, which Listen returns for
// an empty address, is accepted; the join waits for the Listener's destructor.
void Observer::Stop(const std::shared_ptr<Listener>& l) {
  if (l) l->srv->Shutdown(Clock::now());
}

}  // namespace tarvex
