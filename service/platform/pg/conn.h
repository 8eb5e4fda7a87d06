// One PostgreSQL connection in non-blocking form, driven by the Asio io_context of the thread
// that made it: libpq keeps its socket and Asio only waits on it, so a statement in flight
// suspends the coroutine that sent it, never the thread. Used by pg/pool.h.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/pg/result.h"
#include "platform/runtime/task.h"

namespace boost::asio {
class io_context;
}

namespace tarvex::platform::pg {

using Duration = std::chrono::steady_clock::duration;

// The server refused a new session for want of a free connection slot (SQLSTATE 53300:
// max_connections reached, the rest reserved for superusers, or a role's or database's
// connection limit). A mark: its text is empty, and `Connect` wraps it in the server's message.
inline const Error ErrNoFreeSlot = Error::New("");

// Outcome
// What came of one statement. `error` is set when no answer came (connection lost, deadline
// passed, send failed); `result` holds the server's answer otherwise, which may itself be an
// SQL error (see `Result::sqlState`). `mayHaveRun` is set with `error` when the statement had
// left this process: the server may have run it, and committed it, without our knowing.
//
// `unreplicated` holds the server's warning when the statement's transaction was committed on
// the server but its wait for the synchronous standby was cancelled: the commit is there, yet
// a failover to the standby may lose it. Empty otherwise.
struct Outcome {
  Result result;
  Error error;
  bool mayHaveRun = false;
  std::string unreplicated;
};

// Connection
// REQUIRES: every call is made on the thread that runs the io_context the connection is bound
// to (the one it was made with, or the last `Rebind`), one call at a time; the connection
// outlives each call's task. A connection may be destroyed after that io_context: when the
// context goes, the connection lets go of it, and then only closes its session.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connection::Connect()
  // Opens a connection from a libpq connection string (key=value or URI; libpq's own defaults
  // and PG* environment fill the rest). Fails with the server's or libpq's message when the
  // server refuses or cannot be reached, or with a timeout error once `timeout` has passed.
  // Host names are resolved on the calling thread: call it where blocking does no harm.
  static Task<std::expected<std::unique_ptr<Connection>, Error>> Connect(
      boost::asio::io_context& io, std::string conninfo, Duration timeout);

  // Connection::Setup()
  // Prepares `statements` (SQL texts with $n parameters) and sets the server-side statement
  // timeout, all in one round trip (pipeline mode). `Exec` then names a statement by its index.
  // A statement the server refuses (a lock that outlasts the statement timeout) leaves the
  // connection usable but not prepared: `Setup` may then run again on it.
  Task<Error> Setup(const std::vector<std::string>& statements, Duration statementTimeout);

  // True once `Setup` has succeeded.
  bool prepared() const;

  // Connection::Rebind()
  // Moves the connection to `io`, whose thread makes every later call. Costs nothing when it
  // is bound there already. REQUIRES: no call is in flight, the thread it was bound to no
  // longer touches it, and the calling thread runs `io`.
  void Rebind(boost::asio::io_context& io);
  boost::asio::io_context& io() const;

  // Connection::Exec()
  // Runs prepared statement number `index` with `params`, results in binary form. Gives up,
  // and closes the connection, when no answer has come by `deadline` after sending.
  Task<Outcome> Exec(int index, const Params& params, Duration deadline);

  // Connection::Simple()
  // Runs `sql`, which may hold several statements and no parameters (schema changes).
  // `result` is the last statement's result, or the first that failed.
  Task<Outcome> Simple(std::string sql, Duration deadline);

  // Connection::Send()
  // Sends `sql` as `Simple` would, without waiting for its answer, so that the server works on
  // it while the caller does other work; `Collect` then waits for the answer. In between the
  // caller calls `Absorb` now and then, which takes in what has come without waiting, so that a
  // long answer does not stall the server on a full socket. False when the send failed, which
  // breaks the connection. REQUIRES: nothing else in flight; `Collect` follows before any other
  // call but `Absorb` (or the connection is discarded).
  bool Send(const std::string& sql);
  void Absorb();
  Task<Outcome> Collect(Duration deadline);

  // False once the connection has broken or timed out; it is then of no further use.
  bool usable() const;

  // Connection::Discard()
  // Marks the connection of no further use, so that it is closed instead of kept: for one
  // left in a state that the next statement must not find (a transaction still open).
  void Discard();

  // Reads whatever the server sent while the connection was idle; false when that shows the
  // connection has gone (the server restarted or closed it). Does not wait.
  bool StillAlive();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Task<Outcome> collect(bool sent, Duration deadline, bool pipeline);
  static Outcome finished(Outcome out, std::chrono::steady_clock::time_point start);
  std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::platform::pg
