// The PostgreSQL connections of one process, shared by all its io threads. A request takes any
// idle connection (one its own thread used last if there is one, else another, which then
// moves to the request's thread), or waits for one until its deadline; connections are opened
// up to a budget for the whole process, on a thread of the pool's own, so that resolving host
// names and a slow server never hold up an io thread. Knows nothing of what the statements mean.
//
//   auto lease = co_await pool.Acquire(io, Pool::Purpose::kRead, deadline);
//   if (!lease) return lease.error();   // "database unavailable: ...", wrapping ErrNoConnection
//   Outcome o = co_await (*lease)->Exec(kGet, params, deadline - now);
//
// While the database cannot be reached, requests fail at once and one probe on the pool's
// thread tries again, soon after the failure and then at most every `maxRetry`, so that the
// first request after the database is back finds a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/pg/conn.h"
#include "platform/pg/task_thread.h"
#include "platform/runtime/task.h"

namespace tarvex::platform::pg {

// The log lines of a pool whose database goes away and comes back.
inline constexpr std::string_view kUnavailableLine = "database unavailable";
inline constexpr std::string_view kAvailableLine = "database available again";

// No connection could be had for a request: the database cannot be reached, has no free
// connection slot, or every connection stayed busy until the request's deadline. Trying
// again later may succeed. A mark: its text is empty; the pool's errors wrap it.
inline const Error ErrNoConnection = Error::New("");

struct PoolOptions {
  std::string conninfo;                 // libpq key=value or URI
  std::vector<std::string> statements;  // prepared on every new connection, numbered from 0
  // Runs on a new connection before `statements` are prepared, until it has once succeeded
  // (the schema's migration). May be empty.
  std::function<Task<Error>(Connection&)> firstUse;
  int maxConns = 10;  // connections open at once, over all threads
  int minIdle = 1;    // idle connections kept however long they stay idle
  Duration idleTimeout = std::chrono::seconds(60);      // after which others are closed
  Duration connectTimeout = std::chrono::seconds(3);    // connect, including authentication
  Duration statementTimeout = std::chrono::seconds(5);  // enforced by the server
  // The probe's waits while the database is away: the first, doubled after each failed
  // attempt up to the last.
  Duration firstRetry = std::chrono::milliseconds(25);
  Duration maxRetry = std::chrono::milliseconds(250);
  Logger* log = nullptr;  // where availability changes go
};

class Pool {
  struct Waiter;
  struct Job;

 public:
  using Clock = std::chrono::steady_clock;

  // Lease
  // One connection, the caller's until the lease ends; then it goes to the next waiting
  // request or back to the idle ones, or is closed when it broke.
  class Lease {
   public:
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn.get(); }
    Connection& operator*() const { return *conn; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn);
    Pool* pool;
    std::unique_ptr<Connection> conn;
  };

  explicit Pool(PoolOptions options);
  // Stops the pool's thread and closes the connections. REQUIRES: no lease and no waiting
  // request is left. The io_contexts the pool was used on may be gone already.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // What a lease is for. A write must not go out on a session the server has already ended
  // (after a restart), for its outcome would then be unknown: an idle connection is checked
  // first, which costs a system call. A read that meets an ended session is simply run again.
  enum class Purpose { kRead, kWrite };

  // Pool::Acquire()
  // A connection for a task that runs on `io`'s thread, ready for `Exec`: an idle one, a new
  // one while fewer than `maxConns` are open, else the next one released, whichever thread
  // releases it. Fails, wrapping `ErrNoConnection`, at once while the database is away, and
  // once `deadline` has passed without a connection; fails with the server's own text when
  // preparing the statements on a new connection fails (a lock held past the statement
  // timeout), which leaves the connection open for the next request.
  // REQUIRES: called on the thread that runs `io`.
  Task<std::expected<Lease, Error>> Acquire(boost::asio::io_context& io, Purpose purpose,
                                            Clock::time_point deadline);

  // How long one request may take for its connection and its statement: the server's
  // statement timeout and a margin for the round trip.
  Duration deadline() const { return options.statementTimeout + std::chrono::seconds(2); }

  // How long until the pool next tries to reach the database; zero while it is reachable.
  Duration RetryAfter() const;

  // What the pool holds now, for the operator.
  struct Counts {
    int open = 0;  // idle, leased and being opened
    int idle = 0;
    int waiting = 0;  // requests waiting for a connection
    bool available = true;
  };
  Counts counts() const;

 private:
  void release(std::unique_ptr<Connection> conn);
  void handOver(std::unique_ptr<Connection> conn, std::unique_lock<std::mutex>& lock);
  void failWaiters(const Error& err, std::unique_lock<std::mutex>& lock);
  void openOne();  // REQUIRES: mu held; `open` counts the new one already
  void spawn(std::function<Task<void>()> make);
  Task<void> opener();
  Task<void> probe();
  Task<void> housekeeping();
  void noteDown(const Error& err, std::unique_lock<std::mutex>& lock);
  void noteUp(std::unique_lock<std::mutex>& lock);
  Task<Error> ready(Connection& c);
  Error waitedTooLong() const;  // REQUIRES: mu held
  // Moves the pool's connection levels (idle, in use, opening) in the process's report to what
  // the pool holds now. REQUIRES: mu held, after every change of `idle`, `open` or `opening`.
  void account();

  const PoolOptions options;
  TaskThread thread;    // the pool's own: opens connections, probes, closes idle ones
  std::list<Job> jobs;  // the tasks running on `thread`; touched only there

  mutable std::mutex mu;
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  std::vector<Idle> idle;                       // guarded by mu; the last released last
  std::deque<std::shared_ptr<Waiter>> waiters;  // guarded by mu
  int open = 0;                                 // guarded by mu
  int opening = 0;                              // guarded by mu
  enum class State { kUnknown, kUp, kDown };
  State state = State::kUnknown;    // guarded by mu
  bool probing = false;             // guarded by mu
  Duration backoff{};               // guarded by mu
  Clock::time_point nextAttempt{};  // guarded by mu
  Error lastError;                  // guarded by mu
  // After the server refused a session for want of slots, no more are opened for a while;
  // requests wait for the connections the pool has.
  Clock::time_point noSlotUntil{};  // guarded by mu
  Error slotError;                  // guarded by mu
  bool firstUseDone = false;        // guarded by mu
  bool closing = false;             // guarded by mu
  // The levels last added to the report, so that each change adds only its difference.
  int shownIdle = 0, shownInUse = 0, shownOpening = 0;  // guarded by mu
};

}  // namespace tarvex::platform::pg
