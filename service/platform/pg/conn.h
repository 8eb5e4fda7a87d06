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

// Outcome
// What came of one statement. `error` is set when no answer came (connection lost, deadline
// passed, send failed); `result` holds the server's answer otherwise, which may itself be an
// SQL error (see `Result::sqlState`). `mayHaveRun` is set with `error` when the statement had
// left this process: the server may have run it, and committed it, without our knowing.
struct Outcome {
  Result result;
  Error error;
  bool mayHaveRun = false;
};

// Connection
// REQUIRES: every call is made on the thread that runs the io_context the connection was
// made with, one call at a time; the connection outlives each call's task.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connection::Connect()
  // Opens a connection from a libpq connection string (key=value or URI; libpq's own defaults
  // and PG* environment fill the rest). Fails with the server's or libpq's message when the
  // server refuses or cannot be reached, or with a timeout error once `timeout` has passed.
  static Task<std::expected<std::unique_ptr<Connection>, Error>> Connect(
      boost::asio::io_context& io, std::string conninfo, Duration timeout);

  // Connection::Setup()
  // Prepares `statements` (SQL texts with $n parameters) and sets the server-side statement
  // timeout, all in one round trip (pipeline mode). `Exec` then names a statement by its index.
  Task<Error> Setup(const std::vector<std::string>& statements, Duration statementTimeout);

  // Connection::Exec()
  // Runs prepared statement number `index` with `params`, results in binary form. Gives up,
  // and closes the connection, when no answer has come by `deadline` after sending.
  Task<Outcome> Exec(int index, const Params& params, Duration deadline);

  // Connection::Simple()
  // Runs `sql`, which may hold several statements and no parameters (schema changes).
  // `result` is the last statement's result, or the first that failed.
  Task<Outcome> Simple(std::string sql, Duration deadline);

  // False once the connection has broken or timed out; it is then of no further use.
  bool usable() const;

  // Reads whatever the server sent while the connection was idle; false when that shows the
  // connection has gone (the server restarted or closed it). Does not wait.
  bool StillAlive();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Task<Outcome> collect(bool sent, Duration deadline, bool pipeline);
  std::unique_ptr<Impl> impl;
};

}  // namespace tarvex::platform::pg
