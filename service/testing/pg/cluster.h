// Test support for code on PostgreSQL: a throwaway cluster, blocking sessions for setting the
// scene, and a runner for tasks. A cluster is started on first use, one per test binary, with
// initdb in a temporary directory and the server on a Unix socket only, as user nobody when
// the tests run as root; it is stopped when the binary exits (or dies: the server gets SIGQUIT
// when the thread that started it ends). Neither Boost nor libpq shows through this header.
//
//   std::string conninfo = TestCluster::Shared().NewDatabase();   // a fresh, empty database
//   TaskRunner runner;
//   auto got = runner.Run(store.Get(ctx, "PDR-1"));              // on the runner's io_context
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/pg/conn.h"
#include "platform/runtime/task.h"

struct pg_conn;  // libpq's PGconn

namespace tarvex::platform::pg {

class TestCluster {
 public:
  // The binary's cluster, started at the first call.
  static TestCluster& Shared();

  // A connection string for database `db` of the cluster.
  std::string Conninfo(const std::string& db = "postgres") const;
  // A new database, empty or a copy of `from`; its name.
  std::string NewDatabaseNamed(const std::string& from = "");
  // A new empty database; its connection string.
  std::string NewDatabase();

  // The first column of the first row of `sql`'s result, as text; "" when there is none.
  static std::string Query(const std::string& conninfo, const std::string& sql);
  // Runs `sql` on a connection of its own; "" on success, else the SQLSTATE and message.
  static std::string Exec(const std::string& conninfo, const std::string& sql);

  // Stops the server (fast shutdown: sessions end) and waits until it has gone.
  void Stop();
  // Starts the server again and waits until it accepts connections. REQUIRES: called on the
  // thread that first called `Shared`, which the server does not outlive.
  void Start();
  void Restart();

  const std::string& Dir() const;

 private:
  TestCluster() = default;
};

// TestReplicatedCluster
// A primary and a standby of its own, each on a Unix socket in a temporary directory, made and
// started by the constructor, stopped and removed with the object. The standby is a copy made
// by pg_basebackup that streams the primary's WAL; the primary names it in
// synchronous_standby_names, so that a commit is answered only once the standby has it. The
// standby does not name itself: once promoted, it commits alone. Made on the thread whose end
// the servers do not outlive (as TestCluster's).
//
//   TestReplicatedCluster pair;
//   std::string db = pair.NewDatabase();
//   Tarvex t({..., "-postgres", pair.FailoverConninfo(db)});
//   pair.Promote();
//   pair.StopPrimary();
class TestReplicatedCluster {
 public:
  static constexpr const char* kStandbyName = "tarvex_standby";

  TestReplicatedCluster();
  ~TestReplicatedCluster();
  TestReplicatedCluster(const TestReplicatedCluster&) = delete;
  TestReplicatedCluster& operator=(const TestReplicatedCluster&) = delete;

  std::string PrimaryConninfo(const std::string& db = "postgres") const;
  std::string StandbyConninfo(const std::string& db = "postgres") const;
  // Both servers, the primary first, of which libpq takes the first that accepts writes
  // (target_session_attrs=read-write).
  std::string FailoverConninfo(const std::string& db) const;

  // A new empty database on the primary, once the standby has it too; its name.
  std::string NewDatabase();

  // Stops a server (fast shutdown: sessions end, a commit waiting for the standby is cancelled)
  // and waits until it has gone.
  void StopPrimary();
  void StopStandby();
  // Starts the standby again and waits until the primary streams to it synchronously.
  void StartStandby();
  // Promotes the standby (pg_promote) and waits until it accepts writes; "" on success, else
  // what went wrong. The primary keeps running until stopped.
  std::string Promote();

  const std::string& PrimaryDir() const;
  const std::string& StandbyDir() const;

 private:
  void WaitSynchronous();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// TestSession
// One blocking connection, open for the session's life (to hold a lock across a test).
class TestSession {
 public:
  explicit TestSession(const std::string& conninfo);
  ~TestSession();
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;
  // "" on success, else the SQLSTATE and message.
  std::string Exec(const std::string& sql);

 private:
  pg_conn* conn;
};

// TaskRunner
// An io_context of its own, run by the thread that calls `Run`, `RunFor` or `RunUntil`. The
// tasks it runs run on it, and pools used by them keep connections on it, so it outlives every
// store used on it.
class TaskRunner {
 public:
  TaskRunner();
  ~TaskRunner();
  boost::asio::io_context& Io();

  // Runs `task` on this runner's io_context to its end and returns its result.
  template <class T>
  T Run(Task<T> task) {
    bool finished = false;
    if (!task.Start(Io(), [](void* f) { *static_cast<bool*>(f) = true; }, &finished)) {
      RunUntil([&] { return finished; });
    }
    if constexpr (!std::is_void_v<T>) return task.Result();
  }
  void RunFor(Duration d);
  void RunUntil(const std::function<bool()>& done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// Suspends the calling task for `d` on the io_context it runs on.
Task<void> SleepFor(Duration d);

}  // namespace tarvex::platform::pg
