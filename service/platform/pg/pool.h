// A pool of PostgreSQL connections per io thread. Each io thread has its own io_context and a
// request's coroutine must resume on its own thread, so a connection belongs to one thread:
// the pool keeps a small set per io_context, opened on first need, and never hands a
// connection to another thread (platform/io_thread.h names each thread's context). Knows
// nothing of what the statements mean.
//
//   SetThreadIoContext(&io);            // once on each io thread, before it serves
//   auto lease = co_await pool.Acquire();
//   if (!lease) return lease.error();   // "database unavailable: ..."
//   Outcome o = co_await (*lease)->Exec(kGet, params, pool.deadline());
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/pg/conn.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/task.h"

namespace tarvex::platform::pg {

// The log lines of a pool whose database goes away and comes back.
inline constexpr std::string_view kUnavailableLine = "database unavailable";
inline constexpr std::string_view kAvailableLine = "database available again";

struct PoolOptions {
  std::string conninfo;                 // libpq key=value or URI
  std::vector<std::string> statements;  // prepared on every new connection, numbered from 0
  // Runs on a new connection before `statements` are prepared, until it has once succeeded
  // (the schema's migration). May be empty.
  std::function<Task<Error>(Connection&)> firstUse;
  int perThread = 4;                                    // connections per io thread at most
  Duration connectTimeout = std::chrono::seconds(3);    // connect, including authentication
  Duration statementTimeout = std::chrono::seconds(5);  // enforced by the server
  Logger* log = nullptr;                                // where availability changes go
};

class Pool {
  struct Local;
  struct Waiter;

 public:
  // Lease
  // One connection, the caller's until the lease ends; then it goes back to its thread's
  // idle set, or is closed when it broke.
  class Lease {
   public:
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn.get(); }
    Connection& operator*() const { return *conn; }

   private:
    friend class Pool;
    Lease(Pool* pool, Local* local, std::unique_ptr<Connection> conn);
    Pool* pool;
    Local* local;
    std::unique_ptr<Connection> conn;
  };

  explicit Pool(PoolOptions options);
  // REQUIRES: no task uses the pool, and the io_contexts it was used on still exist.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // What a lease is for. A write must not go out on a session the server has already ended
  // (after a restart), for its outcome would then be unknown: an idle connection is checked
  // first, which costs a system call. A read that meets an ended session is simply run again.
  enum class Purpose { kRead, kWrite };

  // Pool::Acquire()
  // A connection of the calling thread's set: an idle one (for a write, one that is still
  // alive), a new one when fewer than `perThread` are open, else the next one released on
  // this thread. Fails with "database unavailable: ..." when a connection cannot be opened,
  // and at once, without trying, while the backoff after a failed attempt lasts.
  // REQUIRES: SetThreadIoContext.
  Task<std::expected<Lease, Error>> Acquire(Purpose purpose = Purpose::kWrite);

  // How long a statement may take before the client gives up on its connection: the server's
  // statement timeout and a margin for the round trip.
  Duration deadline() const { return options.statementTimeout + std::chrono::seconds(2); }

 private:
  Local* local();
  void release(Local* l, std::unique_ptr<Connection> conn);
  Task<std::expected<std::unique_ptr<Connection>, Error>> open(boost::asio::io_context& io);
  void wakeNext(Local* l);
  Error gate();
  void noteDown(const Error& err);
  void noteUp();

  const PoolOptions options;
  const uint64_t serial;

  std::mutex mu;
  std::vector<std::unique_ptr<Local>> locals;  // guarded by mu; one per io_context
  enum class State { kUnknown, kUp, kDown };
  State state = State::kUnknown;                        // guarded by mu
  Duration backoff{};                                   // guarded by mu
  std::chrono::steady_clock::time_point nextAttempt{};  // guarded by mu
  Error lastError;                                      // guarded by mu
  bool firstUseDone = false;                            // guarded by mu
};

}  // namespace tarvex::platform::pg
