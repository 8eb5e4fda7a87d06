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
#include <mutex>
#include <optional>
#include <utility>

#include "platform/metrics/health.h"

namespace tarvex::platform::pg {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
namespace metrics = platform::metrics;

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

// A commit whose wait for the synchronous standby is cancelled (a cancel request, the
// backend terminated) is committed on this server alone, and the server says so
// only in a WARNING beside the statement's success: "canceling wait for synchronous
// replication ..." with the DETAIL "The transaction has already committed locally, but might
// not have been replicated to the standby." A failover may lose that commit. The server sends
// these texts in its lc_messages language; they are matched as PostgreSQL writes them.
bool unreplicatedCommit(const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || std::string_view(severity) != "WARNING") return false;
  const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(notice, PG_DIAG_MESSAGE_DETAIL);
  return (primary != nullptr &&
          std::string_view(primary).find("wait for synchronous replication") !=
              std::string_view::npos) ||
         (detail != nullptr &&
          std::string_view(detail).find("committed locally") != std::string_view::npos);
}

// Why a connection could not be opened. Connections are opened with verbose error messages, so
// that a refusal by the server names its SQLSTATE ("FATAL:  53300: sorry, too many clients
// already" and a "LOCATION:" line): the state is taken out, the rest reads as libpq's usual text.
Error connectFailure(PGconn* conn) {
  std::string text = lastError(conn);
  std::string state;
  for (std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
    const auto at = text.find(severity);
    if (at == std::string::npos) continue;
    const auto code = at + severity.size();
    if (text.size() < code + 7 || text.compare(code + 5, 2, ": ") != 0) continue;
    state = text.substr(code, 5);
    text.erase(code, 7);
    break;
  }
  for (auto at = text.find("LOCATION:"); at != std::string::npos; at = text.find("LOCATION:")) {
    auto end = text.find('\n', at);
    auto from = at > 0 && text[at - 1] == '\n' ? at - 1 : at;
    text.erase(from, end == std::string::npos ? std::string::npos : end - from);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // too_many_connections: max_connections, the reserved slots, a role's or a database's limit.
  if (state == "53300") return Wrap(text, ErrNoFreeSlot);
  return Error::New(text);
}

// SQLSTATEs that say the session itself ended (connection exceptions; shutdown, crash,
// database dropped): what was in flight may or may not have completed.
bool sessionEnded(std::string_view state) {
  return state.empty() || state.starts_with("08") || state.starts_with("57P");
}

struct Watchdog;

// Guards every watchdog's list of connections and every connection's `watchdog`: a
// connection may move away or be destroyed on another thread at the moment its io_context goes.
// Taken when a connection is bound or unbound, and when a deadline passes; never per statement.
std::mutex bindings;

// What the watchdog of a connection's io_context sees of it.
struct Watched {
  // Asio waits on a duplicate of libpq's socket, never on libpq's own descriptor. libpq closes
  // its socket when the connection breaks, and the number may then go to a new connection of
  // this very thread; deregistering the old number would silence the new socket. The duplicate
  // keeps its number until we close it, and closing it never touches libpq's descriptor.
  void detach() {
    boost::system::error_code ignored;
    if (fd && fd->is_open()) fd->close(ignored);
  }
  void bind(net::io_context& to);
  void unbind();
  // The io_context is going away: drop everything that belongs to it. Called by its watchdog.
  void letGo() {
    detach();
    fd.reset();
    watchdog = nullptr;
  }

  net::io_context* io = nullptr;
  std::optional<net::posix::stream_descriptor> fd;  // empty once the io_context has gone
  Watchdog* watchdog = nullptr;
  Clock::time_point waitDeadline = Clock::time_point::max();  // max while not waiting
  bool timedOut = false;
};

// The deadlines of the waits on one io_context's connections, enforced by one timer that is
// armed for the earliest of them: a timer per wait would set the kernel's timer twice for every
// statement. A service of the io_context, so it lives exactly as long as the context does, and
// when the context goes it lets every connection still bound to it go first. The timer and the
// deadlines are touched only on the thread that runs the io_context; the list of connections
// also by a thread that moves a connection away or destroys it, under `bindings`.
struct Watchdog : net::execution_context::service {
  static inline net::execution_context::id id;

  explicit Watchdog(net::io_context& io) : service(io), timer(io) {}

  static Watchdog& For(net::io_context& io) { return net::use_service<Watchdog>(io); }

  // Makes sure the timer goes off no later than `deadline`.
  void watch(Clock::time_point deadline) {
    if (deadline >= armedFor) return;
    armedFor = deadline;
    timer.expires_at(deadline);
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) expire();
    });
  }

  void expire();

  void shutdown() override {
    std::scoped_lock lock(bindings);
    for (Watched* c : conns) c->letGo();
    conns.clear();
  }

  net::steady_timer timer;
  Clock::time_point armedFor = Clock::time_point::max();
  std::vector<Watched*> conns;  // guarded by bindings; every connection bound to the io_context
};

void Watchdog::expire() {
  armedFor = Clock::time_point::max();
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  {
    std::scoped_lock lock(bindings);
    for (Watched* c : conns) {
      if (c->waitDeadline == Clock::time_point::max()) continue;
      if (c->waitDeadline > now) {
        next = std::min(next, c->waitDeadline);
        continue;
      }
      c->waitDeadline = Clock::time_point::max();
      c->timedOut = true;
      boost::system::error_code ignored;
      if (c->fd) c->fd->cancel(ignored);
    }
  }
  if (next != Clock::time_point::max()) watch(next);
}

void Watched::bind(net::io_context& to) {
  io = &to;
  fd.emplace(to);
  Watchdog& dog = Watchdog::For(to);
  std::scoped_lock lock(bindings);
  watchdog = &dog;
  dog.conns.push_back(this);
}

void Watched::unbind() {
  std::scoped_lock lock(bindings);
  if (watchdog == nullptr) return;  // let go of already, with its io_context
  std::erase(watchdog->conns, this);
  detach();
  fd.reset();
  watchdog = nullptr;
}

}  // namespace

struct Connection::Impl : Watched {
  explicit Impl(net::io_context& context) { bind(context); }
  ~Impl() {
    unbind();
    if (conn) PQfinish(conn);
  }

  // During the connect phase libpq may switch sockets, so this runs before every wait there.
  bool attach() {
    detach();
    if (fd == std::nullopt) return false;  // the io_context has gone
    int s = PQsocket(conn);
    if (s < 0) return false;
    int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    boost::system::error_code ec;
    fd->assign(copy, ec);
    if (ec) ::close(copy);
    return !ec;
  }

  enum class Waited { kReady, kTimedOut, kFailed };

  // Suspends until the socket is readable (or writable) or the watchdog finds `deadline`
  // passed and cancels the wait. The handler runs before the coroutine resumes.
  struct Wait {
    Impl& c;
    bool write;
    Clock::time_point deadline;
    bool ready = false;
    bool failed = false;
    std::coroutine_handle<> h;

    bool await_ready() noexcept {
      failed = c.fd == std::nullopt || !c.fd->is_open();
      return failed;
    }
    void await_suspend(std::coroutine_handle<> awaiting);
    Waited await_resume() const noexcept {
      if (ready) return Waited::kReady;
      return c.timedOut && !failed ? Waited::kTimedOut : Waited::kFailed;
    }
  };

  Wait waitFor(bool write, Clock::time_point deadline) {
    return Wait{*this, write, deadline, false, false, {}};
  }

  PGconn* conn = nullptr;
  bool broken = false;
  bool prepared = false;
  bool setupTried = false;   // a Setup ran before: its statements may exist in part
  Clock::time_point sentAt;  // when `Send` sent the statement `Collect` waits for
  // The server's warning that the statement in flight committed without the synchronous
  // standby's confirmation; empty while there is none.
  std::string unreplicated;
};

void Connection::Impl::Wait::await_suspend(std::coroutine_handle<> awaiting) {
  h = awaiting;
  c.timedOut = false;
  c.waitDeadline = deadline;
  c.watchdog->watch(deadline);
  c.fd->async_wait(
      write ? net::posix::stream_descriptor::wait_write : net::posix::stream_descriptor::wait_read,
      [this](boost::system::error_code ec) {
        c.waitDeadline = Clock::time_point::max();
        if (!ec) ready = true;
        h.resume();
      });
}

Connection::Connection(std::unique_ptr<Impl> state) : impl(std::move(state)) {}
Connection::~Connection() = default;

bool Connection::usable() const {
  return !impl->broken && impl->fd != std::nullopt && PQstatus(impl->conn) == CONNECTION_OK;
}

bool Connection::prepared() const { return impl->prepared; }

net::io_context& Connection::io() const { return *impl->io; }

void Connection::Rebind(net::io_context& io) {
  if (impl->io == &io) return;
  impl->unbind();
  impl->bind(io);
  if (!impl->attach()) impl->broken = true;
}

void Connection::Discard() { impl->broken = true; }

bool Connection::StillAlive() {
  if (!usable()) return false;
  // An idle session is sent nothing we ask for; anything readable is the server ending it
  // (a shutdown's FATAL message, end of file).
  pollfd p{impl->fd->native_handle(), POLLIN, 0};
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
  // Every other notice is dropped.
  PQsetNoticeReceiver(
      impl->conn,
      [](void* self, const PGresult* notice) {
        if (!unreplicatedCommit(notice)) return;
        const char* text = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
        static_cast<Impl*>(self)->unreplicated = text != nullptr ? text : "unreplicated commit";
      },
      impl.get());
  PQsetErrorVerbosity(impl->conn, PQERRORS_VERBOSE);
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return std::unexpected(connectFailure(impl->conn));
    if (!impl->attach()) co_return std::unexpected(Error::New(lastError(impl->conn)));
    Impl::Waited w = co_await impl->waitFor(poll == PGRES_POLLING_WRITING, deadline);
    if (w == Impl::Waited::kTimedOut) {
      co_return std::unexpected(
          Error::New("connecting to the database timed out after " + seconds(timeout)));
    }
    if (w == Impl::Waited::kFailed) co_return std::unexpected(Error::New("connection wait failed"));
    poll = PQconnectPoll(impl->conn);
  }
  PQsetErrorVerbosity(impl->conn, PQERRORS_DEFAULT);
  if (PQsetnonblocking(impl->conn, 1) != 0) {
    co_return std::unexpected(Error::New(lastError(impl->conn)));
  }
  if (!impl->attach()) co_return std::unexpected(Error::New(lastError(impl->conn)));
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// Reports `out`, of a statement sent at `start`: its time, and that the database answered.
Outcome Connection::finished(Outcome out, Clock::time_point start) {
  metrics::DatabaseReport& report = metrics::Database();
  report.StatementFinished(Clock::now() - start);
  if (out.error.ok()) report.Answered();
  return out;
}

Task<Outcome> Connection::collect(bool sent, Duration limit, bool pipeline) {
  const auto deadline = Clock::now() + limit;
  PGconn* conn = impl->conn;
  Outcome out;
  impl->unreplicated.clear();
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
  out.unreplicated = std::move(impl->unreplicated);
  impl->unreplicated.clear();
  co_return out;
}

Task<Error> Connection::Setup(const std::vector<std::string>& statements,
                              Duration statementTimeout) {
  PGconn* conn = impl->conn;
  if (PQenterPipelineMode(conn) != 1) co_return Error::New(lastError(conn));
  // What an earlier attempt prepared before a statement failed is dropped first, so that the
  // names can be taken again.
  bool queued = !impl->setupTried || PQsendQueryParams(conn, "DEALLOCATE ALL", 0, nullptr, nullptr,
                                                       nullptr, nullptr, 0) == 1;
  impl->setupTried = true;
  const std::string ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(statementTimeout).count());
  const char* setValues[] = {ms.c_str()};
  queued = queued && PQsendQueryParams(conn, "SELECT set_config('statement_timeout', $1, false)", 1,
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
  if (!out.error.ok()) co_return out.error;
  metrics::Database().Answered();
  if (PQexitPipelineMode(conn) != 1) {
    impl->broken = true;
    co_return Error::New(lastError(conn));
  }
  if (!out.result.ok()) co_return Error::New(out.result.message());
  impl->prepared = true;
  co_return Error();
}

Task<Outcome> Connection::Exec(int index, const Params& params, Duration deadline) {
  if (!usable())
    co_return Outcome{Result(), Error::New("connection to the database lost"), false, {}};
  const auto start = Clock::now();
  std::string name = "s" + std::to_string(index);
  if (PQsendQueryPrepared(impl->conn, name.c_str(), params.count(), params.values(),
                          params.lengthArray(), params.formatArray(), 1) != 1) {
    impl->broken = true;
    co_return Outcome{Result(), Error::New(lastError(impl->conn)), false, {}};
  }
  co_return finished(co_await collect(true, deadline, false), start);
}

bool Connection::Send(const std::string& sql) {
  if (!usable()) return false;
  impl->sentAt = Clock::now();
  // A short statement leaves with the first flush nearly always; what is left, `Collect` sends.
  if (PQsendQuery(impl->conn, sql.c_str()) != 1 || PQflush(impl->conn) < 0) {
    impl->broken = true;
    return false;
  }
  return true;
}

void Connection::Absorb() {
  if (usable() && PQconsumeInput(impl->conn) == 0) impl->broken = true;
}

Task<Outcome> Connection::Collect(Duration deadline) {
  if (!usable())
    co_return Outcome{Result(), Error::New("connection to the database lost"), false, {}};
  co_return finished(co_await collect(true, deadline, false), impl->sentAt);
}

Task<Outcome> Connection::Simple(std::string sql, Duration deadline) {
  if (!usable())
    co_return Outcome{Result(), Error::New("connection to the database lost"), false, {}};
  const auto start = Clock::now();
  if (PQsendQuery(impl->conn, sql.c_str()) != 1) {
    impl->broken = true;
    co_return Outcome{Result(), Error::New(lastError(impl->conn)), false, {}};
  }
  co_return finished(co_await collect(true, deadline, false), start);
}

}  // namespace tarvex::platform::pg
