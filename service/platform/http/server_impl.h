// The server's insides, shared by its lifecycle (server.cpp) and its connection sessions
// (session.cpp): the io threads, the listeners, and the registry of open connections.
//
// Every accepted connection is served by one coroutine on one io thread's context, as a rule
// the one that accepted it. Each io_context is run by exactly one thread, so whatever runs on a
// connection's context runs one at a time with its coroutine: no strand is needed, and none is
// paid for.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/http/server.h"
#include "platform/runtime/io_thread.h"

namespace tarvex::platform::http {

namespace detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Executor = net::io_context::executor_type;  // a connection's executor
using Socket = net::basic_stream_socket<tcp, Executor>;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// One line of the server's own diagnostics on standard error, rate-limited (platform/diag.h).
void diag(std::string line);
// The text of a caught exception.
std::string what(std::exception_ptr e);

}  // namespace detail

struct Server::Impl {
  using Executor = detail::Executor;
  using Socket = detail::Socket;
  using tcp = detail::tcp;
  using Clock = detail::Clock;

  // What Shutdown may do to a connection depends on where its coroutine is; the phase is read
  // and written only on the connection's context.
  enum class Phase {
    kWaiting,   // no request begun: closed by Shutdown unless bytes have arrived
    kBusy,      // a request is being read, handled or answered
    kLingering  // answered for the last time; dropping what the client still sends
  };

  struct WaitList;

  struct Conn {
    Conn(Executor e, std::size_t w) : executor(std::move(e)), worker(w) {}
    Executor executor;
    std::size_t worker;  // the io thread that serves it
    std::uint64_t id = 0;
    Phase phase = Phase::kWaiting;
    Socket* stream = nullptr;                     // set while the coroutine runs
    boost::beast::flat_buffer* buffer = nullptr;  // set while it holds request buffers
    // The deadline of the read in progress, if it has one: when the clock of tick `tick` rings
    // while `armed`, the connection expires (`expire`), which ends the read.
    std::uint64_t tick = 0;
    bool armed = false;
    // While it reads a body: expiring cancels the read, so that the client can be answered
    // 408, rather than closing the connection. `expired` says it has.
    bool answerOnExpiry = false;
    bool expired = false;
    bool reclaimed = false;  // closed to make room
    // While it waits for its client, with a request to come or begun, a connection is on one
    // of its io thread's wait lists, oldest wait first.
    WaitList* waitList = nullptr;
    Clock::time_point waitSince;
    Conn* olderWaiting = nullptr;
    Conn* newerWaiting = nullptr;
  };

  // Connections of one io thread that wait for their client, oldest wait first: kept-alive
  // ones that wait for their next request (idle), or ones that wait for the rest of a request
  // begun (reading). At the connection limit they are closed, the oldest of all threads first,
  // to make room for a client that waits to be accepted: reading ones once they have waited
  // `kReclaimReadingAfter`, idle ones only while none reads. Touched only on that thread's context;
  // `oldestSince` tells the other threads since when the oldest has waited (max: none waits).
  static constexpr Clock::rep kNoneWaiting = Clock::duration::max().count();
  static constexpr std::chrono::seconds kReclaimReadingAfter{1};
  struct WaitList {
    Conn* oldest = nullptr;
    Conn* newest = nullptr;
    std::atomic<Clock::rep> oldestSince{kNoneWaiting};
    // Told of each connection that enters (idle) and leaves (busy): set for the idle lists
    // when the server has an observer.
    ServerObserver* observer = nullptr;

    void Enter(Conn& c);
    void Leave(Conn& c);
  };

  explicit Impl(ServerOptions o);
  ~Impl();

  ServerOptions opt;
  int ioThreads = 1;

  std::mutex mu;  // guards the fields up to `cv`, and `listenFd` and `acceptError`
  bool started = false;
  bool serving = false;  // ListenAndServe has not returned yet
  bool listenDone = false;
  bool accepting = false;  // the listeners are open on the io threads
  int acceptLoops = 0;     // accept loops that have not ended
  bool shutdownBegun = false;
  Clock::time_point shutdownDeadline;  // the first Shutdown's
  uint16_t port = 0;
  std::condition_variable cv;

  std::atomic<bool> inShutdown{false};
  std::size_t connLimit = 0;

  std::mutex regMu;  // guards `conns`, `nextID` and `handlersAway`
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t nextID = 0;
  // Handlers' tasks that did not finish at once, less those that have finished since: counted
  // up on the connection's thread once `Start` has returned and left the task waiting, down by
  // whichever thread finishes it, so it may dip below zero for a moment, and a task that has
  // just been left waiting is not counted yet while its thread has not got there. Only once the
  // io threads have stopped does zero mean that no task is running any more and each one's
  // frame may be destroyed.
  long handlersAway = 0;
  std::condition_variable regCv;
  // Open connections and accepts in progress: a thread takes a slot before it accepts, so that
  // all threads together never take more than `connLimit` connections.
  std::atomic<std::size_t> slots{0};
  int listenFd = -1;  // guarded by mu; a descriptor of the listening socket for Shutdown
  // The listener's address when it listens on one address only; set before accepting begins.
  std::optional<tcp::endpoint> boundLocal;

  Error acceptError;  // guarded by mu

  // An io thread's own handle on the listening socket, with its clock for pauses. The acceptor
  // and the timer are touched only on that thread's context.
  struct Listener {
    std::optional<tcp::acceptor> acceptor;
    std::optional<detail::net::steady_timer> pauseTimer;
    // At the connection limit: the accept loop waits for room, until `woken`.
    bool paused = false;
    bool woken = false;
    unsigned acceptedInARow = 0;  // clients taken since the accept loop last waited
  };
  // Per io thread, the connections it serves. Outlives the contexts, whose frames count down.
  std::unique_ptr<std::atomic<std::size_t>[]> loads;
  // Per io thread, its idle and its reading connections. Outlive the contexts, like `loads`.
  std::unique_ptr<WaitList[]> idle;
  std::unique_ptr<WaitList[]> reading;

  // Accept loops waiting for room at the connection limit; while there are any, a connection
  // that ends wakes them.
  std::atomic<int> pausedLoops{0};
  // One of the paused loops watches the listen queue, so that only one closes an idle
  // connection for a client that waits there.
  std::atomic<bool> watching{false};
  // Accept loops that hold a slot for an accept in progress, and idle connections being closed
  // to make room: while there are any, a client that waits has its room coming.
  std::atomic<int> acceptsInProgress{0};
  std::atomic<int> reclaiming{0};
  // A client waits and no connection was idle: the next one to become idle wakes the loops.
  std::atomic<bool> reclaimWanted{false};
  // The observer has been told of the client that waits now; the next accept ends its wait.
  std::atomic<bool> deferralTold{false};

  // Declared last: destroying a context destroys the coroutine frames it still holds, which
  // deregister themselves through the fields above.
  std::unique_ptr<detail::net::io_context> listenCtx;  // resolves and binds; never runs
  std::vector<std::unique_ptr<detail::net::io_context>> workers;
  std::vector<detail::net::executor_work_guard<detail::net::io_context::executor_type>> guards;
  std::vector<IoThread> threads;
  std::vector<std::unique_ptr<Listener>> listeners;  // one per worker, once listening

  Error startListeners(tcp::acceptor& bound);
  void closeListeners(std::function<void()> done);
  std::size_t pickWorker(std::size_t self) const;
  detail::net::awaitable<std::tuple<boost::system::error_code, Socket>> acceptOne(
      Listener& l, const Executor& executor, tcp::endpoint& peer);
  detail::net::awaitable<void> acceptLoop(std::size_t self);
  detail::net::awaitable<void> awaitRoom(Listener& l);
  void startWorkers();
  // Stops the io threads and joins them; no effect once they have stopped.
  void stopWorkers();

  // Connections that wait for their client (server.cpp), on the connection's context: idle
  // ones for their next request, reading ones for the rest of theirs.
  void enterIdle(Conn& c);
  void enterReading(Conn& c) { reading[c.worker].Enter(c); }
  static void leaveWaiting(Conn& c) {
    if (c.waitList != nullptr) c.waitList->Leave(c);
  }
  // Closes, on its own thread, the connection that makes room: the oldest idle one of all
  // threads, else the reading one that has waited longest, once it has waited long enough.
  // Returns when to look again: never (max) when one is being closed or none waits, and then
  // the next one to become idle wakes the paused accept loops; else when the oldest reading
  // one will have waited long enough.
  Clock::time_point reclaimOne();
  void closeOldest(WaitList& list, bool idleList);
  // Ends the wait of a connection whose deadline has passed or that makes room: the read in
  // progress fails, and the session closes (after a 408 while it reads a body).
  static void expire(Conn& c) {
    if (c.stream == nullptr) return;
    boost::system::error_code ec;
    c.expired = true;
    if (c.answerOnExpiry) {
      c.stream->cancel(ec);
    } else {
      c.stream->close(ec);
    }
  }
  // Wakes the accept loops that wait for room.
  void wakePaused();

  // The connection's session, from acceptance to close (session.cpp).
  struct Session;
  detail::net::awaitable<void> serve(Socket socket, tcp::endpoint peer, std::shared_ptr<Conn> conn);

  // The largest piece of a streamed body held by a connection (`StreamedPieceMost`).
  std::atomic<std::size_t> streamPieceMost{0};
  void noteStreamPiece(std::size_t n) {
    std::size_t seen = streamPieceMost.load(std::memory_order_relaxed);
    while (n > seen && !streamPieceMost.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }

  // A handler's task was left waiting (+1), or has finished after a wait (-1).
  void countHandlerAway(long delta) {
    std::scoped_lock lock(regMu);
    handlersAway += delta;
    regCv.notify_all();
  }

  void deregister(Conn& c) {
    leaveWaiting(c);
    if (opt.observer != nullptr) opt.observer->ConnectionClosed();
    loads[c.worker].fetch_sub(1, std::memory_order_relaxed);
    slots.fetch_sub(1);
    if (c.reclaimed) reclaiming.fetch_sub(1);
    if (pausedLoops.load() > 0) wakePaused();  // room for a client that waits
    const std::uint64_t id = c.id;
    std::scoped_lock lock(regMu);
    conns.erase(id);
    regCv.notify_all();
  }

  // On the connection's context, once Shutdown has begun.
  static void closeIfIdle(Conn& c) {
    if (c.stream == nullptr || c.phase == Phase::kBusy) return;
    boost::system::error_code ec;
    if (c.phase == Phase::kWaiting) {
      if (c.buffer != nullptr && c.buffer->size() > 0) return;
      if (c.stream->available(ec) > 0 && !ec) return;
    }
    c.stream->close(ec);
  }
};

}  // namespace tarvex::platform::http
