#include "platform/pg/pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <coroutine>
#include <optional>
#include <utility>

#include "platform/metrics/health.h"

namespace tarvex::platform::pg {
namespace {

namespace net = boost::asio;
namespace metrics = platform::metrics;
using Clock = std::chrono::steady_clock;

// How long no further session is opened after the server refused one for want of slots.
constexpr Duration kNoSlotPause = std::chrono::seconds(1);

// Suspends the calling task on `io` for `d`.
struct Sleep {
  net::steady_timer timer;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer.async_wait([h](boost::system::error_code) { h.resume(); });
  }
  void await_resume() const noexcept {}
};

Sleep sleepFor(net::io_context& io, Duration d) { return Sleep{net::steady_timer(io, d)}; }

Error noConnection(std::string text) { return Wrap(text, ErrNoConnection); }

// The answer while the database cannot be had, for the reason of the last attempt.
Error unreachable(const Error& why) {
  if (Is(why, ErrNoFreeSlot))
    return noConnection("the database has no free connection slot: " + why.text());
  return noConnection("database unavailable: " + why.text());
}

}  // namespace

// A request waiting for a connection. Whoever sets `finished` (under the pool's lock) resumes
// it, on its own io_context: a release or a new connection with `conn`, a failure with `err`,
// or its deadline's timer with the failure of having waited too long.
struct Pool::Waiter {
  net::io_context* io;
  Clock::time_point deadline;
  std::coroutine_handle<> h;
  std::unique_ptr<Connection> conn;
  Error err;
  std::atomic<bool> finished{false};
  std::optional<net::steady_timer> timer;
};

// A task on the pool's own thread, kept until it has finished (or the pool goes).
struct Pool::Job {
  explicit Job(Task<void> t) : task(std::move(t)) {}
  Task<void> task;
  bool done = false;
};

Pool::Lease::Lease(Pool* owner, std::unique_ptr<Connection> held)
    : pool(owner), conn(std::move(held)) {}

Pool::Lease::Lease(Lease&& o) noexcept : pool(o.pool), conn(std::move(o.conn)) {}

Pool::Lease::~Lease() {
  if (conn) pool->release(std::move(conn));
}

Pool::Pool(PoolOptions o) : options(std::move(o)) {
  spawn([this] { return housekeeping(); });
}

Pool::~Pool() {
  {
    std::scoped_lock lock(mu);
    closing = true;
  }
  // The thread's io_context is kept, and never runs again: the tasks are destroyed where they
  // wait, and nothing can resume them.
  thread.Stop();
  jobs.clear();
  idle.clear();
  // What this pool showed goes from the levels with it.
  metrics::DatabaseReport& report = metrics::Database();
  report.idle.Add(-shownIdle);
  report.inUse.Add(-shownInUse);
  report.opening.Add(-shownOpening);
}

void Pool::spawn(std::function<Task<void>()> make) {
  thread.Post([this, make = std::move(make)] {
    std::erase_if(jobs, [](const Job& j) { return j.done; });
    Job& job = jobs.emplace_back(make());
    if (job.task.Start(thread.io(), [](void* j) { static_cast<Job*>(j)->done = true; }, &job))
      job.done = true;
  });
}

Duration Pool::RetryAfter() const {
  std::scoped_lock lock(mu);
  if (state != State::kDown) return Duration{};
  return std::max(Duration{}, nextAttempt - Clock::now());
}

Pool::Counts Pool::counts() const {
  std::scoped_lock lock(mu);
  return Counts{open, static_cast<int>(idle.size()), static_cast<int>(waiters.size()),
                state != State::kDown};
}

void Pool::account() {
  const int nowIdle = static_cast<int>(idle.size());
  const int nowInUse = open - nowIdle - opening;
  metrics::DatabaseReport& report = metrics::Database();
  report.idle.Add(nowIdle - shownIdle);
  report.inUse.Add(nowInUse - shownInUse);
  report.opening.Add(opening - shownOpening);
  shownIdle = nowIdle;
  shownInUse = nowInUse;
  shownOpening = opening;
}

void Pool::handOver(std::unique_ptr<Connection> conn, std::unique_lock<std::mutex>&) {
  while (!waiters.empty()) {
    std::shared_ptr<Waiter> w = std::move(waiters.front());
    waiters.pop_front();
    if (w->finished.exchange(true)) continue;
    w->conn = std::move(conn);
    net::post(*w->io, [w] { w->h.resume(); });
    return;
  }
  idle.push_back(Idle{std::move(conn), Clock::now()});
}

void Pool::failWaiters(const Error& err, std::unique_lock<std::mutex>&) {
  for (std::shared_ptr<Waiter>& w : waiters) {
    if (w->finished.exchange(true)) continue;
    w->err = err;
    net::post(*w->io, [w] { w->h.resume(); });
  }
  waiters.clear();
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::vector<std::unique_ptr<Connection>> dead;
  std::unique_lock lock(mu);
  if (conn->usable()) {
    handOver(std::move(conn), lock);
    account();
    return;
  }
  dead.push_back(std::move(conn));
  --open;
  // A session that ended often means the server restarted and ended the idle ones too: they
  // are dropped now, so that the read run again gets a fresh connection.
  for (auto it = idle.begin(); it != idle.end();) {
    if (it->conn->StillAlive()) {
      ++it;
      continue;
    }
    dead.push_back(std::move(it->conn));
    it = idle.erase(it);
    --open;
  }
  if (!waiters.empty() && state != State::kDown && open < options.maxConns) {
    ++open;
    openOne();
  }
  account();
  lock.unlock();
  dead.clear();
}

void Pool::openOne() {
  ++opening;
  spawn([this] { return opener(); });
}

void Pool::noteDown(const Error& err, std::unique_lock<std::mutex>& lock) {
  const bool announce = state != State::kDown;
  state = State::kDown;
  lastError = err;
  backoff = backoff == Duration{} ? options.firstRetry : std::min(2 * backoff, options.maxRetry);
  nextAttempt = Clock::now() + backoff;
  if (!probing) {
    probing = true;
    spawn([this] { return probe(); });
  }
  // The line goes out before any request hears of the outage. No request waits meanwhile:
  // with the state down, new ones fail at once.
  if (announce) {
    lock.unlock();
    if (options.log) options.log->Error(kUnavailableLine, {{"err", err.text()}});
    metrics::Database().Unavailable(err.text());
    lock.lock();
  }
  failWaiters(unreachable(err), lock);
}

void Pool::noteUp(std::unique_lock<std::mutex>& lock) {
  const bool announce = state == State::kDown;
  state = State::kUp;
  backoff = Duration{};
  if (announce) {
    lock.unlock();
    if (options.log) options.log->Info(kAvailableLine);
    metrics::Database().Available();
    lock.lock();
  }
}

Task<void> Pool::opener() {
  auto c = co_await Connection::Connect(thread.io(), options.conninfo, options.connectTimeout);
  std::unique_lock lock(mu);
  --opening;
  if (c) {
    noteUp(lock);
    handOver(std::move(*c), lock);
    account();
    co_return;
  }
  --open;
  account();
  // Short of slots while the pool still holds working connections: requests wait for those.
  if (Is(c.error(), ErrNoFreeSlot) && open - opening > 0) {
    noSlotUntil = Clock::now() + kNoSlotPause;
    slotError = c.error();
    co_return;
  }
  noteDown(c.error(), lock);
}

Task<void> Pool::probe() {
  for (;;) {
    Duration wait;
    {
      std::scoped_lock lock(mu);
      if (closing) co_return;
      wait = std::max(Duration{}, nextAttempt - Clock::now());
    }
    co_await sleepFor(thread.io(), wait);
    {
      std::scoped_lock lock(mu);
      if (closing) co_return;
      ++open;
      ++opening;
      account();
    }
    auto c = co_await Connection::Connect(thread.io(), options.conninfo, options.connectTimeout);
    std::unique_lock lock(mu);
    --opening;
    if (c) {
      probing = false;
      noteUp(lock);
      handOver(std::move(*c), lock);
      account();
      co_return;
    }
    --open;
    account();
    lastError = c.error();
    backoff = std::min(2 * backoff, options.maxRetry);
    nextAttempt = Clock::now() + backoff;
  }
}

// Closes connections above the floor that have been idle for `idleTimeout`, the longest idle
// first, so that other clients of the database (other instances) get the slots.
Task<void> Pool::housekeeping() {
  const Duration every = std::max<Duration>(options.idleTimeout / 4, std::chrono::milliseconds(10));
  for (;;) {
    co_await sleepFor(thread.io(), every);
    std::vector<std::unique_ptr<Connection>> closed;
    {
      std::scoped_lock lock(mu);
      if (closing) co_return;
      const auto cutoff = Clock::now() - options.idleTimeout;
      while (static_cast<int>(idle.size()) > options.minIdle && idle.front().since <= cutoff) {
        closed.push_back(std::move(idle.front().conn));
        idle.erase(idle.begin());
        --open;
      }
      account();
    }
  }
}

Error Pool::waitedTooLong() const {
  if (Clock::now() < noSlotUntil && !slotError.ok()) {
    return noConnection("the database has no free connection slot: " + slotError.text());
  }
  return noConnection("database unavailable: no connection came free before the deadline");
}

Task<Error> Pool::ready(Connection& c) {
  bool needFirstUse = false;
  {
    std::scoped_lock lock(mu);
    needFirstUse = !firstUseDone && options.firstUse;
  }
  if (needFirstUse) {
    Error err = co_await options.firstUse(c);
    if (!err.ok()) co_return err;
    std::scoped_lock lock(mu);
    firstUseDone = true;
  }
  if (!c.prepared()) co_return co_await c.Setup(options.statements, options.statementTimeout);
  co_return Error();
}

Task<std::expected<Pool::Lease, Error>> Pool::Acquire(net::io_context& io, Purpose purpose,
                                                      Clock::time_point deadline) {
  for (;;) {
    std::unique_ptr<Connection> c;
    std::shared_ptr<Waiter> w;
    {
      std::unique_lock lock(mu);
      if (Clock::now() >= deadline) {
        // Also with a connection at hand: a request whose time is over sends nothing.
        co_return std::unexpected(waitedTooLong());
      } else if (!idle.empty()) {
        // The one this thread used last, if any: it needs no move.
        auto it = std::find_if(idle.rbegin(), idle.rend(),
                               [&io](const Idle& i) { return &i.conn->io() == &io; });
        auto at = it == idle.rend() ? idle.end() - 1 : std::prev(it.base());
        c = std::move(at->conn);
        idle.erase(at);
      } else if (state == State::kDown) {
        co_return std::unexpected(unreachable(lastError));
      } else {
        const bool slotsShort = Clock::now() < noSlotUntil;
        if (open < options.maxConns && !slotsShort) {
          ++open;
          openOne();
        } else if (open == 0) {
          co_return std::unexpected(waitedTooLong());
        }
        w = std::make_shared<Waiter>();
        w->io = &io;
        w->deadline = deadline;
        waiters.push_back(w);
      }
      account();
    }
    if (w) {
      // Holds nothing that needs destroying: the awaiter is a temporary of the co_await.
      struct Turn {
        Pool* pool;
        const std::shared_ptr<Waiter>* w;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
          Waiter& waiter = **w;
          waiter.h = h;
          waiter.timer.emplace(*waiter.io, waiter.deadline);
          waiter.timer->async_wait([pool = pool, keep = *w](boost::system::error_code ec) {
            if (ec || keep->finished.load()) return;
            {
              std::scoped_lock lock(pool->mu);
              if (keep->finished.exchange(true)) return;
              std::erase(pool->waiters, keep);
              keep->err = pool->waitedTooLong();
            }
            keep->h.resume();
          });
        }
        void await_resume() const noexcept { (*w)->timer->cancel(); }
      };
      co_await Turn{this, &w};
      if (!w->err.ok()) co_return std::unexpected(w->err);
      c = std::move(w->conn);
    }
    c->Rebind(io);
    if (purpose == Purpose::kWrite && !c->StillAlive()) {
      release(std::move(c));  // closed while idle: the server restarted or ended the session
      continue;
    }
    if (!c->prepared()) {
      Error err = co_await ready(*c);
      if (!err.ok()) {
        const bool lost = !c->usable();
        release(std::move(c));
        if (lost) co_return std::unexpected(noConnection("database unavailable: " + err.text()));
        co_return std::unexpected(err);
      }
    }
    co_return Lease(this, std::move(c));
  }
}

}  // namespace tarvex::platform::pg
