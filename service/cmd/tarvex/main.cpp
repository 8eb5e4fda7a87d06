// tarvex: the per-diem rate service.
//
// Reads its options, builds the JSON logger, chooses the rate backend, mounts the HTTP API
// behind the principal wrapper, serves on a thread of its own, and on the first SIGINT or
// SIGTERM shuts the server down gracefully within five seconds and exits with status 0.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpapi/negotiate.h"
#include "httpapi/pages.h"
#include "httpapi/rates.h"
#include "observe.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/base/diag.h"
#include "platform/base/errors.h"
#include "platform/base/flags.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/base/quote.h"
#include "platform/base/templates.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/metrics/health.h"
#include "platform/pg/conninfo.h"
#include "platform/runtime/task.h"
#include "principal/principal.h"
#include "store/memory.h"
#include "store/pg/store.h"
#include "store/postgres.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;
using namespace tarvex;
namespace http = platform::http;

constexpr auto kReadHeaderTimeout = 5s;
constexpr auto kShutdownGrace = 5s;
constexpr auto kDiagFlushGrace = 500ms;
// On PostgreSQL the service is ready only while the database has answered this lately.
constexpr auto kDatabaseAnsweredWithin = 5s;

// The metrics' name for a refusal of the caller's rules.
Refusal refusalKind(principal::Refusal kind) {
  switch (kind) {
    case principal::Refusal::kOffLoopback:
      return Refusal::kOffLoopback;
    case principal::Refusal::kUnidentified:
      return Refusal::kUnidentified;
    case principal::Refusal::kHost:
      return Refusal::kHost;
    case principal::Refusal::kCrossSite:
      break;
  }
  return Refusal::kCrossSite;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// While alive, SIGINT and SIGTERM are blocked in the calling thread, so the threads it starts
// inherit a mask that never takes them. The main thread alone handles them, and until it
// registers them they keep their default effect: one that arrives meanwhile stays pending and
// is delivered, ending the process, as soon as the guard goes.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t saved;
};

// Tells the main thread that the serving thread has finished.
class Finished {
 public:
  void Set() {
    std::scoped_lock lock(mu);
    done = true;
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

int run(int argc, char** argv) {
  // A log line or diagnostic that cannot be written, because the reader of standard output or
  // standard error has gone, is dropped; it must not end the process, and with it the requests
  // in progress, through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  // The options. Whatever follows them on the command line is ignored. Started without even a
  // program name (which the kernel turns into an empty one), the program calls itself tarvex.
  const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
  const std::string program = named ? argv[0] : "tarvex";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  platform::FlagSet flags(program);
  const std::string& listen = flags.String("listen", ":8080", "HTTP listen address");
  const std::string& backend =
      flags.String("store", "memory", "storage backend: memory | postgres");
  const std::string& conninfo = flags.String(
      "postgres", "", "PostgreSQL connection string for -store postgres (libpq key=value or URI)");
  const std::string& maxConns = flags.String(
      "postgres-max-conns", "10", "connections to PostgreSQL this process opens at most");
  const std::string& metricsAddress =
      flags.String("metrics", "", "address for /metrics, /livez and /readyz (off when empty)");
  switch (flags.Parse(args, std::cerr)) {
    case platform::FlagSet::Outcome::Ok:
      break;
    case platform::FlagSet::Outcome::Help:
      return 0;
    case platform::FlagSet::Outcome::Rejected:
      return 2;
  }
  // "tarvex listen :9000" serves on the default address: say so, rather than leave the
  // operator to find out.
  for (const std::string& arg : flags.Args())
    std::fprintf(stderr, "tarvex: ignoring argument %s: options come first, each with a dash\n",
                 platform::Quote(arg).c_str());

  // The logger, handed to whoever logs.
  platform::Logger logger(STDOUT_FILENO);

  // The counts, the health and the service manager's readiness; made before the backend, which
  // may report to them until it is gone.
  Observer obs(TARVEX_VERSION, backend);

  // The backend, chosen by the exact text of the option. Without a connection string,
  // postgres is the placeholder. The connection string is never written anywhere: it may
  // hold a password, and libpq's own complaints about it quote it.
  std::shared_ptr<store::RateStore> rates;
  if (backend == "memory") {
    if (flags.Given("postgres")) {
      std::fputs("-postgres flag given with -store memory; expected -store postgres\n", stderr);
      return 2;
    }
    logger.Info("tarvex: using in-memory store");
    rates = store::NewMemory();
  } else if (backend == "postgres" && conninfo.empty()) {
    std::fputs(
        "tarvex: -store postgres without -postgres is the placeholder store, which "
        "refuses every request; name the database with -postgres\n",
        stderr);
    auto pg = store::NewPostgres();
    if (!pg) {
      std::fprintf(stderr, "tarvex: %s\n", pg.error().text().c_str());
      return 1;
    }
    rates = *std::move(pg);
  } else if (backend == "postgres") {
    // Said without the text, which holds the password.
    if (platform::pg::UnescapedURICredentials(conninfo)) {
      std::fputs(
          "invalid -postgres flag: the user name or password of the URI holds an unescaped @ or "
          "/; percent-encode the password (@ as %40, / as %2F)\n",
          stderr);
      return 2;
    }
    if (!platform::pg::ReadableConninfo(conninfo)) {
      std::fputs("invalid -postgres flag; expected a libpq connection string (key=value or URI)\n",
                 stderr);
      return 2;
    }
    int conns = 0;
    const auto [end, ec] =
        std::from_chars(maxConns.data(), maxConns.data() + maxConns.size(), conns);
    if (ec != std::errc() || end != maxConns.data() + maxConns.size() || conns < 1) {
      std::fputs("invalid -postgres-max-conns flag; expected a whole number from 1\n", stderr);
      return 2;
    }
    StopSignalsBlocked blocked;  // it connects on a thread of its own, which must not take them
    obs.health().ExpectDatabase(kDatabaseAnsweredWithin);
    platform::metrics::Database().Connect(obs.registry(), obs.health(),
                                          [&obs](std::string_view s) { obs.TellStatus(s); });
    auto db = std::make_shared<store::pg::Store>(
        store::pg::Options{.conninfo = conninfo, .log = &logger, .maxConns = conns});
    db->StartInBackground();
    rates = std::move(db);
  } else {
    std::fputs("unknown -store flag; expected memory|postgres\n", stderr);
    return 2;
  }

  // The pages' template set and the router with the four routes.
  auto templates = httpapi::AdminTemplates();
  if (!templates) {
    std::fprintf(stderr, "tarvex: %s\n", templates.error().text().c_str());
    return 1;
  }
  http::Mux mux;
  httpapi::Mount(mux, httpapi::Dependencies{
                          .Store = rates, .Templates = *templates, .Now = platform::WallClock});

  // The principal wrapper in front of the router, its guard before every request's body, and
  // the server around them. The server may start its io threads here already; they must not
  // take the stop signals.
  const principal::Caller caller(
      [&mux](http::ResponseWriter& w, const http::Request& r) { return mux.ServeHTTP(w, r); },
      httpapi::WithPrincipal,
      {// A page says who the caller is, so a request answered with one needs the name too.
       .alsoNamed = [](const http::Request& r) { return httpapi::PrefersHTML(r); },
       .refused = [&obs](principal::Refusal kind) { obs.Refused(refusalKind(kind)); }});
  // From here on SIGINT and SIGTERM only wake this thread (see below): a client may see the
  // listener as soon as the serving thread has bound it, and a stop signal sent then must shut
  // down gracefully, not end the process by its default effect.
  const sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<http::Server> srv;
  {
    StopSignalsBlocked blocked;
    srv = std::make_unique<http::Server>(http::ServerOptions{
        .address = listen,
        // Requests are counted only for a listener that shows the counts.
        .handler = metricsAddress.empty() ? caller.Handler() : obs.Counted(caller.Handler()),
        .readHeaderTimeout = kReadHeaderTimeout,
        .connContext = caller.ConnContext(),
        .headGuard = caller.HeadGuard(),
        .observer = metricsAddress.empty() ? nullptr : obs.ServerCounts(),
    });
  }

  // The health listener, when -metrics names an address.
  std::shared_ptr<Observer::Listener> metricsListener;
  {
    StopSignalsBlocked blocked;
    metricsListener = obs.Listen(metricsAddress, rates);
  }

  // The serving thread. A failure to serve is logged and leaves the process up: it still
  // ends only through a signal.
  Finished servingDone;
  std::thread serving;
  {
    StopSignalsBlocked blocked;
    serving = std::thread([&] {
      logger.Info("tarvex listening", {{"addr", listen}, {"store", backend}});
      platform::Error err = srv->ListenAndServe();
      if (!err.ok() && !Is(err, http::ErrServerClosed)) {
        logger.Error("http serve", {{"err", err.text()}});
        obs.ServingFailed(err.text());
      }
      servingDone.Set();
    });
  }

  // Wait for SIGINT or SIGTERM; while this thread shuts down, later ones stay pending and change
  // nothing.
  // Ready once the listener is bound (a signal meanwhile waits, pending); a start whose bind
  // fails never becomes ready.
  if (srv->WaitListening() != 0) obs.Listening();
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }

  // Shut down within the grace period; the outcome is not looked at.
  logger.Info("tarvex shutting down");
  obs.Stopping();
  const platform::Context shutdownCtx =
      platform::Context().WithDeadline(std::chrono::steady_clock::now() + kShutdownGrace);
  srv->Shutdown(*shutdownCtx.deadline());
  Observer::Stop(metricsListener);
  // Log lines and diagnostics still queued go out, unless their output takes nothing.
  platform::FlushDiag(std::chrono::steady_clock::now() + kDiagFlushGrace);
  logger.Flush(std::chrono::steady_clock::now() + kDiagFlushGrace);

  // Serving returns as soon as the shutdown has; tear down in order only if it did. Otherwise
  // leave at once, as the exit would cut off whatever is still running anyway.
  if (!servingDone.WaitFor(1000ms)) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  serving.join();
  // The server's io threads go first, by the grace's end; the database backend's connections
  // let go of them and are closed with the backend, after. A request whose handler still
  // waited then was cut off, and its task may still refer to the backend: leave both to the
  // end of the process, which is now.
  const bool finished = srv->Close();
  srv.reset();
  platform::FlushDiag(std::chrono::steady_clock::now() + kDiagFlushGrace);
  logger.Flush(std::chrono::steady_clock::now() + kDiagFlushGrace);
  if (!finished) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Large answers (a listing's records while a slow client reads it) are made and dropped in
  // bursts. With fixed thresholds, blocks of 64 KiB and more come from the system and go back
  // to it when freed, and the heap's top is trimmed, so what a burst took does not stay.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvex: %s\n", e.what());
    return 1;
  }
}
