#include "testing/pg/cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pg/pool.h"

namespace tarvex::platform::pg {
namespace {

class ClusterProcess {
 public:
  // A connection string for database `db` of the cluster.
  std::string Conninfo(const std::string& db = "postgres") const {
    return "host=" + dir + " port=5432 user=tarvex dbname=" + db;
  }

  // A new database, empty or a copy of `from`; its name.
  std::string NewDatabaseNamed(const std::string& from = "") {
    std::string name = "t" + std::to_string(++databases);
    std::string sql = "CREATE DATABASE " + name;
    if (!from.empty()) sql += " TEMPLATE " + from;
    std::string err = Exec(Conninfo(), sql);
    if (!err.empty()) fail("CREATE DATABASE: " + err);
    return name;
  }

  // A new empty database; its connection string.
  std::string NewDatabase() {
    std::string name = "t" + std::to_string(++databases);
    std::string err = Exec(Conninfo(), "CREATE DATABASE " + name);
    if (!err.empty()) fail("CREATE DATABASE: " + err);
    return Conninfo(name);
  }

  // The first column of the first row of `sql`'s result, as text; "" when there is none.
  static std::string Query(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string out;
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(c);
    return out;
  }

  // Runs `sql` on a blocking connection; "" on success, else the SQLSTATE and message.
  static std::string Exec(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
      out = std::string("connect: ") + PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      ExecStatusType s = PQresultStatus(r);
      if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        out = std::string(state ? state : "?????") + " " + PQresultErrorMessage(r);
      }
      PQclear(r);
    }
    PQfinish(c);
    return out;
  }

  // Stops the server (fast shutdown: sessions are ended) and waits until it has gone.
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }

  // Starts the server on the existing cluster and waits until it accepts connections.
  void Start() {
    if (pid > 0) return;
    std::vector<std::string> argv = {bin + "/postgres",
                                     "-D",
                                     dir + "/data",
                                     "-k",
                                     dir,
                                     "-p",
                                     "5432",
                                     "-c",
                                     "listen_addresses=",
                                     "-c",
                                     "fsync=off",
                                     "-c",
                                     "full_page_writes=off",
                                     "-c",
                                     "max_connections=300",
                                     "-c",
                                     "shared_buffers=32MB"};
    for (const std::string& setting : settings) argv.insert(argv.end(), {"-c", setting});
    pid = spawn(argv, true, dir + "/server.log");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (PQping(Conninfo().c_str()) != PQPING_OK) {
      if (std::chrono::steady_clock::now() > until) fail("server did not start; see server.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void Restart() {
    Stop();
    Start();
  }

  const std::string& Dir() const { return dir; }

 public:
  // A new cluster made by initdb, or with `primary` a standby of that running cluster: a copy
  // by pg_basebackup that streams the primary's WAL. `settings` ("name=value") are given to the
  // server at every start, so that they stay this server's own and are never copied.
  explicit ClusterProcess(const ClusterProcess* primary = nullptr,
                          std::vector<std::string> serverSettings = {})
      : settings(std::move(serverSettings)) {
    for (const char* b : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin"}) {
      if (access((std::string(b) + "/initdb").c_str(), X_OK) == 0) {
        bin = b;
        break;
      }
    }
    if (bin.empty()) fail("no PostgreSQL server binaries under /usr/lib/postgresql");
    removeAbandoned();
    char tmpl[] = "/tmp/tarvex-pg-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    dir = tmpl;
    writeOwner();
    if (getuid() == 0 && chown(dir.c_str(), kNobody, kNobody) != 0) fail("chown");
    // initdb's trust lines admit local replication connections too, which pg_basebackup and
    // the standby's WAL receiver use; -R leaves the standby.signal and the primary's address.
    const bool standby = primary != nullptr;
    pid_t init =
        standby ? spawn({bin + "/pg_basebackup", "-D", dir + "/data", "-h", primary->dir, "-p",
                         "5432", "-U", "tarvex", "-X", "stream", "-R", "-c", "fast", "--no-sync"},
                        false, dir + "/initdb.log")
                : spawn({bin + "/initdb", "-D", dir + "/data", "-U", "tarvex", "-A", "trust", "-E",
                         "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                        false, dir + "/initdb.log");
    int status = 0;
    waitpid(init, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail(standby ? "pg_basebackup failed; see initdb.log" : "initdb failed; see initdb.log");
    }
    Start();
  }

  void Destroy() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A test binary that dies (a sanitizer's abort) runs no exit handlers; its server ends with
  // it, and its directory is removed by the next binary that starts a cluster.
  void writeOwner() const {
    if (FILE* f = std::fopen((dir + "/owner").c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  static void removeAbandoned() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("tarvex-pg-")) continue;
      int owner = 0;
      if (FILE* f = std::fopen((entry.path() / "owner").c_str(), "r")) {
        if (std::fscanf(f, "%d", &owner) != 1) owner = 0;
        std::fclose(f);
      }
      if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
        std::filesystem::remove_all(entry.path(), ec);
      }
    }
  }

  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "test cluster in %s: %s\n", dir.c_str(), why.c_str());
    std::abort();
  }

  // Runs `argv` as nobody when we are root, output to `logPath`. A server child gets SIGQUIT
  // (immediate shutdown) when the thread that started it ends, so no test run leaves one.
  pid_t spawn(const std::vector<std::string>& argv, bool server, const std::string& logPath) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      if (getuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
      }
      if (server) prctl(PR_SET_PDEATHSIG, SIGQUIT);
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      execv(args[0], args.data());
      _exit(127);
    }
    return child;
  }

  static constexpr uid_t kNobody = 65534;
  std::vector<std::string> settings;
  std::string bin;
  std::string dir;
  pid_t pid = -1;
  std::atomic<int> databases{0};
};

ClusterProcess& process() {
  static ClusterProcess* p = [] {
    auto* c = new ClusterProcess();
    std::atexit([] { process().Destroy(); });
    return c;
  }();
  return *p;
}

}  // namespace

TestCluster& TestCluster::Shared() {
  static TestCluster cluster;
  process();
  return cluster;
}
std::string TestCluster::Conninfo(const std::string& db) const { return process().Conninfo(db); }
std::string TestCluster::NewDatabaseNamed(const std::string& from) {
  return process().NewDatabaseNamed(from);
}
std::string TestCluster::NewDatabase() { return process().NewDatabase(); }
std::string TestCluster::Query(const std::string& conninfo, const std::string& sql) {
  return ClusterProcess::Query(conninfo, sql);
}
std::string TestCluster::Exec(const std::string& conninfo, const std::string& sql) {
  return ClusterProcess::Exec(conninfo, sql);
}
void TestCluster::Stop() { process().Stop(); }
void TestCluster::Start() { process().Start(); }
void TestCluster::Restart() { process().Restart(); }
const std::string& TestCluster::Dir() const { return process().Dir(); }

TestSession::TestSession(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
TestSession::~TestSession() { PQfinish(conn); }
std::string TestSession::Exec(const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  ExecStatusType s = PQresultStatus(r);
  std::string out;
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    out = std::string(state ? state : "?????") + " " + PQresultErrorMessage(r);
  }
  PQclear(r);
  return out;
}

struct TestReplicatedCluster::Impl {
  Impl()
      : primary(nullptr, {"synchronous_standby_names=" + std::string(kStandbyName)}),
        standby(&primary, {"cluster_name=" + std::string(kStandbyName)}) {}
  ~Impl() {
    standby.Destroy();
    primary.Destroy();
  }
  ClusterProcess primary;
  ClusterProcess standby;
};

TestReplicatedCluster::TestReplicatedCluster() : impl(std::make_unique<Impl>()) {
  impl->standby.Start();
  WaitSynchronous();
}
TestReplicatedCluster::~TestReplicatedCluster() = default;

std::string TestReplicatedCluster::PrimaryConninfo(const std::string& db) const {
  return impl->primary.Conninfo(db);
}
std::string TestReplicatedCluster::StandbyConninfo(const std::string& db) const {
  return impl->standby.Conninfo(db);
}
std::string TestReplicatedCluster::FailoverConninfo(const std::string& db) const {
  return "host=" + impl->primary.Dir() + "," + impl->standby.Dir() +
         " port=5432,5432 user=tarvex dbname=" + db + " target_session_attrs=read-write";
}

std::string TestReplicatedCluster::NewDatabase() {
  std::string name = impl->primary.NewDatabaseNamed();
  // The standby replays the creation before the primary answers (synchronous commit); the
  // database is there to connect to once the standby has applied it as well.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ClusterProcess::Query(StandbyConninfo(name), "SELECT 1") != "1") {
    if (std::chrono::steady_clock::now() > until) impl->standby.fail("database not replayed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return name;
}

void TestReplicatedCluster::WaitSynchronous() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string sql = "SELECT count(*) FROM pg_stat_replication WHERE application_name = '" +
                          std::string(kStandbyName) + "' AND sync_state = 'sync'";
  while (ClusterProcess::Query(PrimaryConninfo(), sql) != "1") {
    if (std::chrono::steady_clock::now() > until) impl->standby.fail("standby never in sync");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TestReplicatedCluster::StopPrimary() { impl->primary.Stop(); }
void TestReplicatedCluster::StopStandby() { impl->standby.Stop(); }
void TestReplicatedCluster::StartStandby() {
  impl->standby.Start();
  WaitSynchronous();
}

std::string TestReplicatedCluster::Promote() {
  std::string err = ClusterProcess::Exec(StandbyConninfo(), "SELECT pg_promote(true, 30)");
  if (!err.empty()) return err;
  if (ClusterProcess::Query(StandbyConninfo(), "SELECT pg_is_in_recovery()") != "f") {
    return "still in recovery after pg_promote";
  }
  return "";
}

const std::string& TestReplicatedCluster::PrimaryDir() const { return impl->primary.Dir(); }
const std::string& TestReplicatedCluster::StandbyDir() const { return impl->standby.Dir(); }

struct TaskRunner::Impl {
  boost::asio::io_context io;
};

TaskRunner::TaskRunner() : impl(std::make_unique<Impl>()) {}
TaskRunner::~TaskRunner() = default;
boost::asio::io_context& TaskRunner::Io() { return impl->io; }

void TaskRunner::RunFor(Duration d) {
  impl->io.restart();
  impl->io.run_for(d);
}

void TaskRunner::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    impl->io.restart();  // an io_context that ran out of work stays stopped until restarted
    impl->io.run_one_for(std::chrono::milliseconds(10));
  }
}

namespace {
struct Sleep {
  boost::asio::steady_timer timer;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer.async_wait([h](boost::system::error_code) { h.resume(); });
  }
  void await_resume() const noexcept {}
};
}  // namespace

Task<void> SleepFor(Duration d) {
  boost::asio::io_context* io = co_await ThisIoContext();
  co_await Sleep{boost::asio::steady_timer(*io, d)};
}

}  // namespace tarvex::platform::pg
