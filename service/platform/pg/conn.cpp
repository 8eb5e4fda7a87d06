#include "platform/pg/conn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <coroutine>
#include <memory>
#include <utility>

namespace tarvex::platform::pg {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

std::string lastError(PGconn* conn) {
  std::string text = conn ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "connection failed" : text;
}

std::string seconds(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "s";
}

void ignoreNotice(void*, const char*) {}

// SQLSTATEs that say the session itself ended (connection exceptions; shutdown, crash,
// database dropped): what was in flight may or may not have completed.
bool sessionEnded(std::string_view state) {
  return state.empty() || state.starts_with("08") || state.starts_with("57P");
}

// The wait of one connection as its watchdog sees it.
struct Watched {
  explicit Watched(net::io_context& io) : fd(io) {}
  net::posix::stream_descriptor fd;
  Clock::time_point waitDeadline = Clock::time_point::max();  // max while not waiting
  bool timedOut = false;
};

// The deadlines of the waits on one io_context's connections, enforced by one timer that is
// armed for the earliest of them: a timer per wait would set the kernel's timer twice for every
// statement. Touched only on the thread that runs the io_context.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
  explicit Watchdog(net::io_context& io) : io(&io), timer(io) {}

  // The shared one of the calling thread for `io`.
  static std::shared_ptr<Watchdog> For(net::io_context& io) {
    thread_local std::vector<std::weak_ptr<Watchdog>> known;
    std::erase_if(known, [](const auto& w) { return w.expired(); });
    for (const auto& w : known) {
      auto dog = w.lock();
      if (dog->io == &io) return dog;
    }
    auto dog = std::make_shared<Watchdog>(io);
    known.push_back(dog);
    return dog;
  }

  // Makes sure the timer goes off no later than `deadline`.
  void watch(Clock::time_point deadline) {
    if (deadline >= armedFor) return;
    armedFor = deadline;
    timer.expires_at(deadline);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto dog = weak.lock()) dog->expire();
    });
  }

  void expire();

  net::io_context* io;
  net::steady_timer timer;
  std::vector<Watched*> conns;  // every connection made with `io` on this thread
  Clock::time_point armedFor = Clock::time_point::max();
};

void Watchdog::expire() {
  armedFor = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (Watched* c : conns) {
    if (c->waitDeadline == Clock::time_point::max()) continue;
    if (c->waitDeadline > now) {
      next = std::min(next, c->waitDeadline);
      continue;
    }
    c->waitDeadline = Clock::time_point::max();
    c->timedOut = true;
    boost::system::error_code ignored;
    c->fd.cancel(ignored);
  }
  if (next != Clock::time_point::max()) watch(next);
}

}  // namespace

struct Connection::Impl : Watched {
  explicit Impl(net::io_context& io) : Watched(io), watchdog(Watchdog::For(io)) {
    watchdog->conns.push_back(this);
  }
  ~Impl() {
    std::erase(watchdog->conns, this);
    detach();
    if (conn) PQfinish(conn);
  }

  // Asio waits on a duplicate of libpq's socket, never on libpq's own descriptor. libpq closes
  // its socket when the connection breaks, and the number may then go to a new connection of
  // this very thread; deregistering the old number would silence the new socket. The duplicate
  // keeps its number until we close it, and closing it never touches libpq's descriptor.
  // During the connect phase libpq may switch sockets, so this runs before every wait there.
  bool attach() {
    detach();
    int s = PQsocket(conn);
    if (s < 0) return false;
    int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    boost::system::error_code ec;
    fd.assign(copy, ec);
    if (ec) ::close(copy);
    return !ec;
  }
  void detach() {
    boost::system::error_code ignored;
    if (fd.is_open()) fd.close(ignored);
  }

  enum class Waited { kReady, kTimedOut, kFailed };

  // Suspends until the socket is readable (or writable) or the watchdog finds `deadline`
  // passed and cancels the wait. The handler runs before the coroutine resumes.
  struct Wait {
    Impl& c;
    bool write;
    Clock::time_point deadline;
    bool ready = false;
    std::coroutine_handle<> h;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
      h = awaiting;
      c.timedOut = false;
      c.waitDeadline = deadline;
      c.watchdog->watch(deadline);
      c.fd.async_wait(write ? net::posix::stream_descriptor::wait_write
                            : net::posix::stream_descriptor::wait_read,
                      [this](boost::system::error_code ec) {
                        c.waitDeadline = Clock::time_point::max();
                        if (!ec) ready = true;
                        h.resume();
                      });
    }
    Waited await_resume() const noexcept {
      if (ready) return Waited::kReady;
      return c.timedOut ? Waited::kTimedOut : Waited::kFailed;
    }
  };

  Wait waitFor(bool write, Clock::time_point deadline) {
    return Wait{*this, write, deadline, false, {}};
  }

  PGconn* conn = nullptr;
  std::shared_ptr<Watchdog> watchdog;
  bool broken = false;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
Connection::~Connection() = default;

bool Connection::usable() const { return !impl->broken && PQstatus(impl->conn) == CONNECTION_OK; }

void Connection::Discard() { impl->broken = true; }

bool Connection::StillAlive() {
  if (!usable()) return false;
  // An idle session is sent nothing we ask for; anything readable is the server ending it
  // (a shutdown's FATAL message, end of file).
  pollfd p{impl->fd.native_handle(), POLLIN, 0};
  if (poll(&p, 1, 0) != 0 || PQtransactionStatus(impl->conn) != PQTRANS_IDLE) {
    impl->broken = true;
    return false;
  }
  return true;
}

Task<std::expected<std::unique_ptr<Connection>, Error>> Connection::Connect(net::io_context& io,
                                                                            std::string conninfo,
                                                                            Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  auto impl = std::make_unique<Impl>(io);
  const char* const keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* const values[] = {conninfo.c_str(), "tarvex", nullptr};
  impl->conn = PQconnectStartParams(keys, values, 1);
  if (impl->conn == nullptr || PQstatus(impl->conn) == CONNECTION_BAD) {
    co_return std::unexpected(Error::New(lastError(impl->conn)));
  }
  PQsetNoticeProcessor(impl->conn, ignoreNotice, nullptr);
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return std::unexpected(Error::New(lastError(impl->conn)));
    if (!impl->attach()) co_return std::unexpected(Error::New(lastError(impl->conn)));
    Impl::Waited w = co_await impl->waitFor(poll == PGRES_POLLING_WRITING, deadline);
    if (w == Impl::Waited::kTimedOut) {
      co_return std::unexpected(
          Error::New("connecting to the database timed out after " + seconds(timeout)));
    }
    if (w == Impl::Waited::kFailed) co_return std::unexpected(Error::New("connection wait failed"));
    poll = PQconnectPoll(impl->conn);
  }
  if (PQsetnonblocking(impl->conn, 1) != 0) {
    co_return std::unexpected(Error::New(lastError(impl->conn)));
  }
  if (!impl->attach()) co_return std::unexpected(Error::New(lastError(impl->conn)));
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Task<Outcome> Connection::collect(bool sent, Duration limit, bool pipeline) {
  const auto deadline = Clock::now() + limit;
  PGconn* conn = impl->conn;
  Outcome out;
  auto lost = [&](std::string why) {
    impl->broken = true;
    out.error = Error::New(std::move(why));
    out.mayHaveRun = sent;
    out.result = Result();
  };
  auto timedOut = [&] { lost("the database did not answer within " + seconds(limit)); };

  for (;;) {
    int f = PQflush(conn);
    if (f == 0) break;
    if (f < 0) {
      lost(lastError(conn));
      co_return out;
    }
    Impl::Waited w = co_await impl->waitFor(true, deadline);
    if (w != Impl::Waited::kReady) {
      timedOut();
      co_return out;
    }
  }
  Result chosen;
  bool gone = false;
  for (;;) {
    if (PQisBusy(conn)) {
      Impl::Waited w = co_await impl->waitFor(false, deadline);
      if (w != Impl::Waited::kReady) {
        timedOut();
        co_return out;
      }
      if (PQconsumeInput(conn) == 0) {
        gone = true;
        break;
      }
      continue;
    }
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) {
      if (pipeline && PQstatus(conn) == CONNECTION_OK) continue;  // the end of one statement
      break;
    }
    if (pipeline && PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    Result res(r);
    // The last result while all succeed; the first failure once one fails.
    if (chosen.empty() || chosen.ok()) chosen = std::move(res);
  }
  if (gone || PQstatus(conn) != CONNECTION_OK ||
      (!chosen.empty() && !chosen.ok() && sessionEnded(chosen.sqlState()))) {
    // A statement refused by the server before the session ended is a known failure;
    // anything else leaves the outcome open.
    if (!chosen.empty() && !chosen.ok() && !sessionEnded(chosen.sqlState())) {
      impl->broken = true;
      out.result = std::move(chosen);
      co_return out;
    }
    std::string why = chosen.empty() || chosen.ok() ? lastError(conn) : chosen.message();
    lost("connection to the database lost: " + why);
    co_return out;
  }
  out.result = std::move(chosen);
  co_return out;
}

Task<Error> Connection::Setup(const std::vector<std::string>& statements,
                              Duration statementTimeout) {
  PGconn* conn = impl->conn;
  if (PQenterPipelineMode(conn) != 1) co_return Error::New(lastError(conn));
  const std::string ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(statementTimeout).count());
  const char* setValues[] = {ms.c_str()};
  bool queued = PQsendQueryParams(conn, "SELECT set_config('statement_timeout', $1, false)", 1,
                                  nullptr, setValues, nullptr, nullptr, 0) == 1;
  for (std::size_t i = 0; queued && i < statements.size(); ++i) {
    const std::string name = "s" + std::to_string(i);
    queued = PQsendPrepare(conn, name.c_str(), statements[i].c_str(), 0, nullptr) == 1;
  }
  if (!queued || PQpipelineSync(conn) != 1) {
    impl->broken = true;
    co_return Error::New(lastError(conn));
  }
  Outcome out = co_await collect(false, statementTimeout + std::chrono::seconds(2), true);
  if (out.error) co_return out.error;
  if (PQexitPipelineMode(conn) != 1) {
    impl->broken = true;
    co_return Error::New(lastError(conn));
  }
  if (!out.result.ok()) co_return Error::New(out.result.message());
  co_return Error();
}

Task<Outcome> Connection::Exec(int index, const Params& params, Duration deadline) {
  if (!usable()) co_return Outcome{Result(), Error::New("connection to the database lost"), false};
  std::string name = "s" + std::to_string(index);
  if (PQsendQueryPrepared(impl->conn, name.c_str(), params.count(), params.values(),
                          params.lengthArray(), params.formatArray(), 1) != 1) {
    impl->broken = true;
    co_return Outcome{Result(), Error::New(lastError(impl->conn)), false};
  }
  co_return co_await collect(true, deadline, false);
}

Task<Outcome> Connection::Simple(std::string sql, Duration deadline) {
  if (!usable()) co_return Outcome{Result(), Error::New("connection to the database lost"), false};
  if (PQsendQuery(impl->conn, sql.c_str()) != 1) {
    impl->broken = true;
    co_return Outcome{Result(), Error::New(lastError(impl->conn)), false};
  }
  co_return co_await collect(true, deadline, false);
}

}  // namespace tarvex::platform::pg
