// What an operator watches: the counts of the requests (by route, method and status, and their
// durations by route), the refusals, the build, the process; the health listener that serves
// them (/metrics, /livez, /readyz) when -metrics names an address; and systemd's readiness.
//
//   Observer obs(version, backend);
//   http::Handler h = obs.Counted(principalWrapper(mux));   // the server's handler
//   obs.Refused(Refusal::kOffLoopback);                     // where a caller is refused
//   opts.observer = obs.ServerCounts();                          // the API server's own counts
//   auto listener = obs.Listen(metricsAddress, rates);      // null when the address is empty
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/notify.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/metrics/health.h"
#include "platform/metrics/registry.h"
#include "store/store.h"

namespace tarvex {

// Why a request was refused before it reached a route (403 and the connection limit); a caller
// on the loopback interface whose socket's owner could not be found is "unidentified".
enum class Refusal { kOffLoopback, kCrossSite, kHost, kLimit, kUnidentified };

class Observer {
 public:
  Observer(std::string_view version, std::string_view store);

  platform::metrics::Registry& registry() { return reg; }
  platform::metrics::Health& health() { return state; }
  // Tells the service manager (systemd's NOTIFY_SOCKET) `message`, or "STATUS=" and `text`.
  void Tell(std::string_view message) const;
  void TellStatus(std::string_view text) const;

  // Observer::Counted()
  // `inner`, counting each request it answers and the time it took, by the route that took
  // it, as the router tells the response writer (`ResponseWriter::route`).
  platform::http::Handler Counted(platform::http::Handler inner);

  void Refused(Refusal kind) const { refusals[static_cast<std::size_t>(kind)].Add(); }

  // Observer::ServerCounts()
  // What the API server tells of its connections (open, idle), of the clients it defers at
  // its connection limit (refused as "limit") and of the answers it gives without the handler
  // (counted as requests of the route "other").
  platform::http::ServerObserver* ServerCounts() { return &server; }

  // The service's state changes: each tells the health and the service manager.
  void Listening();
  void ServingFailed(std::string_view err);
  void Stopping();

  // Observer::Listen()
  // The health listener on `address` (null when empty): its server, serving on a thread of
  // its own. On PostgreSQL, /readyz asks `rates` when the database has not answered lately.
  // A failure to bind is written to standard error as "tarvex: metrics listener: …".
  struct Listener;
  std::shared_ptr<Listener> Listen(const std::string& address,
                                   std::shared_ptr<store::RateStore> rates);
  // Stops `listener` (null: nothing) at once.
  static void Stop(const std::shared_ptr<Listener>& listener);

 private:
  static constexpr std::size_t kRoutes = 6, kMethods = 4;
  // The statuses the service answers with; others are counted on a slower way.
  static constexpr std::array<int, 11> kCodes = {200, 201, 301, 400, 403, 404,
                                                 405, 409, 413, 500, 503};
  void count(std::size_t route, std::size_t method, int code) const;

  class ServerTally final : public platform::http::ServerObserver {
   public:
    explicit ServerTally(Observer& o) : obs(o) {}
    void ConnectionOpened() override { open.Inc(); }
    void ConnectionClosed() override { open.Dec(); }
    void ConnectionIdle() override { idle.Inc(); }
    void ConnectionBusy() override { idle.Dec(); }
    void ConnectionDeferred() override { obs.Refused(Refusal::kLimit); }
    void Answered(int status, std::string_view method) override;

    platform::metrics::Gauge open, idle;

   private:
    Observer& obs;
  };

  // The rates stored, by state, as the last scrape counted them; -1: not known.
  struct Stored {
    std::atomic<std::int64_t> active{-1}, retired{-1};
  };
  // Counts the rates of `rates` when its backend keeps a census, for the scrape that follows.
  platform::Task<void> countRates(const platform::Context& ctx, store::RateStore* rates);

  platform::metrics::Registry reg;
  platform::metrics::Health state;
  platform::Notifier notify;
  // [route][method][code index]
  std::array<std::array<std::array<platform::metrics::Counter, kCodes.size()>, kMethods>, kRoutes>
      requests;
  std::array<platform::metrics::Histogram, kRoutes> durations;
  std::array<platform::metrics::Counter, 5> refusals;
  mutable std::mutex otherMu;
  // Series of the statuses not in kCodes, made at their first use; guarded by otherMu.
  mutable std::unordered_map<std::string, platform::metrics::Counter> other;
  ServerTally server{*this};
  Stored stored;
};

}  // namespace tarvex
