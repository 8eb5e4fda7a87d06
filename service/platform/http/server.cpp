// The server's lifecycle: a pool of io threads, each running an io_context of its own and
// accepting on a descriptor of its own for the one listening socket, while the thread that calls
// ListenAndServe waits; the registry of open connections; and the graceful shutdown. Each
// accepted connection is served by its session (session.cpp).
#include "platform/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>

#include "platform/base/diag.h"
#include "platform/http/listen.h"
#include "platform/http/server_impl.h"
#include "platform/runtime/io_thread.h"

// GCC 12 pairs the coroutine frames' sized operator delete of Asio's awaitable with the wrong
// operator new and warns at -O1 and above; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvex::platform::http {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

// Clients an accept loop takes in a row, each found waiting, before its thread's connections
// go first.
constexpr unsigned kAcceptTurns = 16;

// How long the destructor lets connections end once the shutdown's deadline has passed.
constexpr std::chrono::milliseconds kCloseGrace{250};

// Whether a client waits in `a`'s listen queue now, without waiting for one.
bool clientWaits(detail::tcp::acceptor& a) {
  pollfd p{a.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

namespace detail {

// One line of the server's own diagnostics on standard error: rate-limited, and never waiting
// for the output, so that neither a flood of them nor a stalled reader holds up an io thread.
void diag(std::string line) { Diag(line); }

std::string what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

using namespace detail;
using boost::system::error_code;

Server::Impl::Impl(ServerOptions o) : opt(std::move(o)) {
  if (opt.address.empty()) opt.address = ":80";
  ioThreads = std::max(1, opt.ioThreads > 0 ? opt.ioThreads : UsableCPUs());
  loads = std::make_unique<std::atomic<std::size_t>[]>(static_cast<std::size_t>(ioThreads));
  idle = std::make_unique<WaitList[]>(static_cast<std::size_t>(ioThreads));
  reading = std::make_unique<WaitList[]>(static_cast<std::size_t>(ioThreads));
  for (int i = 0; i < ioThreads; ++i) idle[i].observer = opt.observer;
}

// Reached only once no handler's task is left waiting (~Server), so that the coroutine frames
// the contexts still hold may be destroyed.
Server::Impl::~Impl() {
  stopWorkers();
  if (listenFd >= 0) ::close(listenFd);
  listeners.clear();
  workers.clear();
  listenCtx.reset();
}

void Server::Impl::stopWorkers() {
  guards.clear();
  for (auto& w : workers) w->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void Server::Impl::startWorkers() {
  for (int i = 0; i < ioThreads; ++i) {
    workers.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*workers.back()));
  }
  for (auto& w : workers) {
    net::io_context* ctx = w.get();
    threads.emplace_back([ctx] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          diag("http: io thread: " + what(std::current_exception()));
        }
      }
    });
  }
}

// Each io thread gets a descriptor of its own for the bound socket, so that it accepts on its
// own context and serves what it accepts without waking another thread.
Error Server::Impl::startListeners(tcp::acceptor& bound) {
  error_code ec;
  const tcp::endpoint local = bound.local_endpoint(ec);
  if (!ec && !local.address().is_unspecified()) boundLocal = local;
  for (auto& ctx : workers) {
    auto l = std::make_unique<Listener>();
    const int fd = ::fcntl(bound.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      return Error::New("listen tcp " + opt.address + ": dup: " + LowerFirst(std::strerror(errno)));
    }
    l->acceptor.emplace(*ctx);
    l->acceptor->assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error::New("listen tcp " + opt.address + ": " + LowerFirst(ec.message()));
    }
    l->acceptor->non_blocking(true, ec);  // the accept loop takes clients as long as any wait
    if (ec) return Error::New("listen tcp " + opt.address + ": " + LowerFirst(ec.message()));
    l->pauseTimer.emplace(*ctx);
    listeners.push_back(std::move(l));
  }
  listenFd = bound.release(ec);
  return Error();
}

// Closes every listener on its own thread; `done` runs once all are closed.
void Server::Impl::closeListeners(std::function<void()> done) {
  struct Countdown {
    std::atomic<std::size_t> left;
    std::function<void()> done;
  };
  auto count = std::make_shared<Countdown>(listeners.size(), std::move(done));
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    net::post(*workers[i], [l = listeners[i].get(), count] {
      error_code ec;
      l->acceptor->close(ec);
      l->pauseTimer->cancel();
      if (count->left.fetch_sub(1) == 1) count->done();
    });
  }
}

// The thread that serves a connection accepted by `self`: `self` itself, unless another one
// serves clearly fewer connections. Handing a connection to another thread costs a wake-up of
// that thread, so the threads stay close to even, not exactly even.
std::size_t Server::Impl::pickWorker(std::size_t self) const {
  std::size_t best = self;
  std::size_t least = loads[self].load(std::memory_order_relaxed);
  const std::size_t mine = least;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const std::size_t n = loads[i].load(std::memory_order_relaxed);
    if (n < least) {
      least = n;
      best = i;
    }
  }
  return mine <= least + 1 ? self : best;
}

void Server::Impl::WaitList::Enter(Conn& c) {
  c.waitList = this;
  c.waitSince = Clock::now();
  c.olderWaiting = newest;
  c.newerWaiting = nullptr;
  if (newest != nullptr) {
    newest->newerWaiting = &c;
  } else {
    oldest = &c;
    oldestSince.store(c.waitSince.time_since_epoch().count(), std::memory_order_relaxed);
  }
  newest = &c;
  if (observer != nullptr) observer->ConnectionIdle();
}

void Server::Impl::WaitList::Leave(Conn& c) {
  (c.olderWaiting != nullptr ? c.olderWaiting->newerWaiting : oldest) = c.newerWaiting;
  (c.newerWaiting != nullptr ? c.newerWaiting->olderWaiting : newest) = c.olderWaiting;
  if (c.olderWaiting == nullptr)
    oldestSince.store(
        oldest != nullptr ? oldest->waitSince.time_since_epoch().count() : kNoneWaiting,
        std::memory_order_relaxed);
  c.waitList = nullptr;
  c.olderWaiting = c.newerWaiting = nullptr;
  if (observer != nullptr) observer->ConnectionBusy();
}

void Server::Impl::enterIdle(Conn& c) {
  idle[c.worker].Enter(c);
  if (reclaimWanted.load(std::memory_order_relaxed) && reclaimWanted.exchange(false)) wakePaused();
}

Clock::time_point Server::Impl::reclaimOne() {
  // Set first: a connection that becomes idle while the lists are looked at wakes the loops.
  reclaimWanted.store(true);
  auto oldestOf = [&](const std::unique_ptr<WaitList[]>& lists, Clock::rep& since) {
    std::size_t best = listeners.size();
    since = kNoneWaiting;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      const Clock::rep s = lists[i].oldestSince.load(std::memory_order_relaxed);
      if (s < since) {
        since = s;
        best = i;
      }
    }
    return best;
  };
  // A connection stalled in the middle of a request for a second is the one to go first: no
  // client of ours pauses that long inside a request, while a kept-alive one between requests
  // is a client that may ask again at any moment. So while any connection waits in the middle
  // of a request, the idle ones are left alone and the oldest such one goes once it is due:
  // a user who holds requests open and floods the listen queue churns only its own connections.
  Clock::rep since = kNoneWaiting;
  bool idleList = false;
  std::size_t best = oldestOf(reading, since);
  if (best != listeners.size()) {
    const Clock::time_point due = Clock::time_point(Clock::duration(since)) + kReclaimReadingAfter;
    if (Clock::now() < due) return due;
  } else {
    idleList = true;
    best = oldestOf(idle, since);
    if (best == listeners.size()) return Clock::time_point::max();
  }
  reclaimWanted.store(false);
  reclaiming.fetch_add(1);
  WaitList& list = (idleList ? idle : reading)[best];
  net::post(*workers[best], [this, &list, idleList] { closeOldest(list, idleList); });
  return Clock::time_point::max();
}

void Server::Impl::closeOldest(WaitList& list, bool idleList) {
  for (Conn* c = list.oldest; c != nullptr; c = c->newerWaiting) {
    error_code ec;
    // Bytes that have arrived are a request about to begin or to go on: that connection no
    // longer waits.
    if (c->stream == nullptr || (c->stream->available(ec) > 0 && !ec)) continue;
    if (!idleList && Clock::now() < c->waitSince + kReclaimReadingAfter) break;
    list.Leave(*c);
    c->reclaimed = true;
    expire(*c);  // its wait ends, and so does its session
    return;
  }
  // Each had a request on its way; the next connection to become idle is closed instead.
  reclaimWanted.store(true);
  reclaiming.fetch_sub(1);
}

void Server::Impl::wakePaused() {
  for (std::size_t i = 0; i < listeners.size(); ++i)
    net::post(*workers[i], [l = listeners[i].get()] {
      if (!l->paused) return;
      l->woken = true;
      l->pauseTimer->cancel();
    });
}

// At the connection limit: returns once there may be room. Clients wait in the listen queue
// meanwhile. One paused loop watches that queue, and when a client waits there it closes a
// connection that waits for its client to make room (`reclaimOne`); the others, and the
// watcher after that, wait without a clock until a connection ends (or, when none was idle,
// becomes idle), the watcher only until a reading connection may be closed.
net::awaitable<void> Server::Impl::awaitRoom(Listener& l) {
  l.paused = true;
  l.woken = false;
  pausedLoops.fetch_add(1);
  // A connection that ended before this loop counted as paused woke nobody.
  const bool full = slots.load() >= connLimit;
  Clock::time_point lookAgain = Clock::time_point::max();
  if (full && !watching.exchange(true)) {
    auto [ec] = co_await l.acceptor->async_wait(tcp::acceptor::wait_read, nothrow);
    // A client waits, and no accept in progress or connection being closed makes room for it
    // already: make room. The wait may have ended for a client that another thread has
    // accepted since (every thread's descriptor is told of it): then the queue is watched
    // again. With every slot taken and no accept in progress, no thread can take a client
    // between the look at the queue and the room made for it.
    if (!ec && !l.woken && !inShutdown.load() && slots.load() >= connLimit &&
        acceptsInProgress.load() == 0 && reclaiming.load() == 0) {
      if (clientWaits(*l.acceptor)) {
        // Once per client: one seen again, while its room has not come yet, is told no more.
        if (opt.observer != nullptr && !deferralTold.exchange(true))
          opt.observer->ConnectionDeferred();
        lookAgain = reclaimOne();
      } else {
        lookAgain = Clock::now();
      }
    }
    watching.store(false);
  }
  if (full && !l.woken && !inShutdown.load()) {
    l.pauseTimer->expires_at(lookAgain);
    co_await l.pauseTimer->async_wait(nothrow);
  }
  l.paused = false;
  pausedLoops.fetch_sub(1);
}

// Takes the next client, waiting for one when none waits; an error once the listener fails or
// closes. Accepted with accept4, so that the socket comes as it is served (listen.h). A loop
// that finds a client waiting every time lets its thread's connections go first now and then:
// while the other threads' clients come back as fast as they are served, it would otherwise
// only accept, and the connections it serves itself would wait.
net::awaitable<std::tuple<error_code, Socket>> Server::Impl::acceptOne(Listener& l,
                                                                       const Executor& executor,
                                                                       tcp::endpoint& peer) {
  for (;;) {
    auto accepted = AcceptNow(*l.acceptor, executor, peer);
    if (accepted) {
      if (++l.acceptedInARow % kAcceptTurns == 0)
        co_await net::post(l.acceptor->get_executor(), net::use_awaitable);
      co_return std::tuple(error_code(), std::move(*accepted));
    }
    if (accepted.error() != net::error::would_block)
      co_return std::tuple(accepted.error(), Socket(executor));
    l.acceptedInARow = 0;
    auto [ec] = co_await l.acceptor->async_wait(tcp::acceptor::wait_read, nothrow);
    if (ec) co_return std::tuple(ec, Socket(executor));
  }
}

net::awaitable<void> Server::Impl::acceptLoop(std::size_t self) {
  Listener& l = *listeners[self];
  std::chrono::milliseconds backoff{0};
  bool paused = false;
  for (;;) {
    if (inShutdown.load()) co_return;
    // Counted before the slot is taken, so that a watcher never overlooks an accept that is
    // about to take the client it sees waiting.
    acceptsInProgress.fetch_add(1);
    if (slots.fetch_add(1) >= connLimit) {
      slots.fetch_sub(1);
      acceptsInProgress.fetch_sub(1);
      if (!paused) {
        diag("http: " + std::to_string(connLimit) +
             " connections open, the limit; accepting paused until one closes (the oldest idle "
             "one is closed for a client that waits)");
        paused = true;
      }
      co_await awaitRoom(l);
      continue;
    }
    paused = false;
    const std::size_t worker = pickWorker(self);
    const Executor executor = workers[worker]->get_executor();
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptOne(l, executor, peer);
    acceptsInProgress.fetch_sub(1);
    if (!ec && deferralTold.load(std::memory_order_relaxed)) deferralTold.store(false);
    // A loop that watched the listen queue meanwhile left the client to this accept; if more
    // clients wait, it is to look again.
    if (pausedLoops.load() > 0) wakePaused();
    if (ec) {
      slots.fetch_sub(1);
      if (inShutdown.load() || ec == net::error::operation_aborted) co_return;
      const bool fatal = ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
                         ec == net::error::not_socket || ec == net::error::operation_not_supported;
      if (fatal) {
        {
          std::scoped_lock lock(mu);
          if (acceptError.ok())
            acceptError = Error::New("accept tcp " + opt.address + ": " + LowerFirst(ec.message()));
        }
        closeListeners([] {});  // the other threads stop accepting too
        co_return;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      diag("http: accept error: " + LowerFirst(ec.message()) + "; retrying in " +
           std::to_string(backoff.count()) + "ms");
      l.pauseTimer->expires_after(backoff);
      co_await l.pauseTimer->async_wait(nothrow);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    auto conn = std::make_shared<Conn>(executor, worker);  // takes over the slot
    loads[worker].fetch_add(1, std::memory_order_relaxed);
    {
      std::scoped_lock lock(regMu);
      conn->id = nextID++;
      conns.emplace(conn->id, conn);
    }
    net::co_spawn(executor, serve(std::move(socket), peer, conn), [](std::exception_ptr e) {
      if (e) diag("http: connection: " + what(e));
    });
  }
}

Server::Server(ServerOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

bool Server::Close() {
  if (!impl) return closedWhole;
  Impl& s = *impl;
  Shutdown(std::chrono::steady_clock::now());  // no effect if it has begun already
  Clock::time_point deadline;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.serving; });
    deadline = s.shutdownDeadline;
  }
  // Close what is still open and let each coroutine end on its own context, so that no frame is
  // left for the contexts to destroy. Handlers never block, so this takes no time, but for a
  // request whose handler is waiting: it is let finish until the shutdown's deadline, or a
  // moment for the connections to end when that has passed.
  std::vector<std::shared_ptr<Impl::Conn>> left;
  {
    std::scoped_lock lock(s.regMu);
    for (const auto& [id, c] : s.conns) left.push_back(c);
  }
  for (auto& c : left)
    net::post(c->executor, [c] {
      error_code ec;
      if (c->stream != nullptr) c->stream->close(ec);
    });
  left.clear();
  const Clock::time_point until = std::max(deadline, Clock::now() + kCloseGrace);
  {
    std::unique_lock lock(s.regMu);
    s.regCv.wait_until(lock, until, [&] { return s.conns.empty(); });
  }
  // With the io threads stopped, every task that a handler left waiting has been counted (the
  // count follows `Start` on the connection's thread), so the count tells exactly whether a
  // task may still run and reach into its connection's frame.
  s.stopWorkers();
  long away = 0;
  {
    std::scoped_lock lock(s.regMu);
    away = s.handlersAway;
  }
  if (away > 0) {
    // Destroying the contexts would destroy frames that those tasks refer to: keep it all,
    // reachable, for the rest of the process, whose exit cuts those requests off.
    diag("http: " + std::to_string(away) + (away == 1 ? " request" : " requests") +
         " still waiting for the handler at shutdown; cut off");
    static std::mutex abandonedMu;
    static auto* abandoned = new std::vector<std::unique_ptr<Impl>>;
    std::scoped_lock lock(abandonedMu);
    abandoned->push_back(std::move(impl));
    closedWhole = false;
    return false;
  }
  impl.reset();
  return true;
}

Server::~Server() { Close(); }

Error Server::ListenAndServe() {
  Impl& s = *impl;
  {
    std::scoped_lock lock(s.mu);
    if (s.shutdownBegun) {
      s.listenDone = true;
      s.cv.notify_all();
      return ErrServerClosed;
    }
    if (s.started) return Error::New("http: ListenAndServe called more than once");
    s.started = true;
    s.serving = true;
  }
  struct Done {
    Impl& s;
    ~Done() {
      std::scoped_lock lock(s.mu);
      s.serving = false;
      s.listenDone = true;
      s.accepting = false;
      s.cv.notify_all();
    }
  } done{s};

  s.connLimit = s.opt.maxConnections > 0 ? s.opt.maxConnections : RaiseOpenFilesLimit(s.ioThreads);
  s.listenCtx = std::make_unique<net::io_context>(1);
  auto acc = BindAndListen(*s.listenCtx, s.opt.address);
  if (!acc) return acc.error();
  {
    std::scoped_lock lock(s.mu);
    if (s.shutdownBegun) return ErrServerClosed;
    error_code ec;
    s.port = acc->local_endpoint(ec).port();
    s.startWorkers();
    if (Error err = s.startListeners(*acc); !err.ok()) {
      s.port = 0;
      return err;
    }
    s.accepting = true;
    s.listenDone = true;
    s.acceptLoops = static_cast<int>(s.listeners.size());
    for (std::size_t i = 0; i < s.listeners.size(); ++i) {
      net::co_spawn(*s.workers[i], s.acceptLoop(i), [&s](std::exception_ptr e) {
        if (e) diag("http: accept loop: " + what(e));
        std::scoped_lock loopsLock(s.mu);
        --s.acceptLoops;
        s.cv.notify_all();
      });
    }
    s.cv.notify_all();
  }

  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.acceptLoops == 0; });
  s.accepting = false;
  if (!s.acceptError.ok() && !s.inShutdown.load()) return s.acceptError;
  return ErrServerClosed;
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  if (!impl) return;  // closed
  Impl& s = *impl;
  // The listener closes before any connection does, so a client that sees its idle
  // connection closed can rely on new connections being refused.
  auto listenerClosed = std::make_shared<std::promise<void>>();
  std::future<void> closed = listenerClosed->get_future();
  {
    std::scoped_lock lock(s.mu);
    if (s.shutdownBegun) return;
    s.shutdownBegun = true;
    s.shutdownDeadline = deadline;
    s.inShutdown.store(true);
    if (s.accepting) {
      // Stops listening at once, on every thread's descriptor alike: new clients are refused
      // even while a thread is still busy with a request and has not closed its own.
      if (::shutdown(s.listenFd, SHUT_RDWR) == 0) {
        s.closeListeners([] {});
        listenerClosed->set_value();
      } else {
        s.closeListeners([listenerClosed] { listenerClosed->set_value(); });
      }
    } else {
      listenerClosed->set_value();
    }
    s.cv.notify_all();
  }
  closed.wait_until(deadline);
  std::vector<std::shared_ptr<Impl::Conn>> snapshot;
  {
    std::scoped_lock lock(s.regMu);
    snapshot.reserve(s.conns.size());
    for (const auto& [id, c] : s.conns) snapshot.push_back(c);
  }
  for (auto& c : snapshot) net::post(c->executor, [c] { Impl::closeIfIdle(*c); });
  snapshot.clear();

  std::unique_lock lock(s.regMu);
  s.regCv.wait_until(lock, deadline, [&] { return s.conns.empty(); });
}

uint16_t Server::WaitListening() {
  std::unique_lock lock(impl->mu);
  impl->cv.wait(lock, [&] { return impl->listenDone || impl->shutdownBegun; });
  return impl->port;
}

std::size_t Server::StreamedPieceMost() const {
  return impl ? impl->streamPieceMost.load(std::memory_order_relaxed) : 0;
}

}  // namespace tarvex::platform::http
