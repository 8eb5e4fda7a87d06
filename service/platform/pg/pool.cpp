#include "platform/pg/pool.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <coroutine>
#include <deque>
#include <utility>

namespace tarvex::platform::pg {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Duration kFirstBackoff = std::chrono::milliseconds(100);
constexpr Duration kMaxBackoff = std::chrono::seconds(5);

std::atomic<uint64_t> nextSerial{1};

// The calling thread's set of the pool it used last, so that a lookup takes no lock.
struct LocalCache {
  uint64_t serial = 0;
  boost::asio::io_context* io = nullptr;
  void* local = nullptr;
};
thread_local LocalCache cache;

}  // namespace

// A waiting acquirer, resumed by a release on its thread with a connection, or without one
// when a slot has come free for it to open its own.
struct Pool::Waiter {
  Local* local;
  std::unique_ptr<Connection> conn;
  std::coroutine_handle<> h;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting);
  void await_resume() const noexcept {}
};

// The connections of one io thread. Touched only on that thread, so it needs no lock.
struct Pool::Local {
  boost::asio::io_context* io;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;  // idle, leased and being opened
  std::deque<Waiter*> waiters;
};

void Pool::Waiter::await_suspend(std::coroutine_handle<> awaiting) {
  h = awaiting;
  local->waiters.push_back(this);
}

Pool::Lease::Lease(Pool* pool, Local* local, std::unique_ptr<Connection> conn)
    : pool(pool), local(local), conn(std::move(conn)) {}

Pool::Lease::Lease(Lease&& o) noexcept : pool(o.pool), local(o.local), conn(std::move(o.conn)) {}

Pool::Lease::~Lease() {
  if (conn) pool->release(local, std::move(conn));
}

Pool::Pool(PoolOptions options) : options(std::move(options)), serial(nextSerial++) {}

Pool::~Pool() {
  if (cache.serial == serial) cache = {};
}

Pool::Local* Pool::local() {
  boost::asio::io_context* io = ThreadIoContext();
  if (cache.serial == serial && cache.io == io) return static_cast<Local*>(cache.local);
  if (io == nullptr) return nullptr;
  std::scoped_lock lock(mu);
  auto it = std::find_if(locals.begin(), locals.end(), [io](auto& l) { return l->io == io; });
  if (it == locals.end()) {
    locals.push_back(std::make_unique<Local>());
    locals.back()->io = io;
    it = locals.end() - 1;
  }
  cache = {serial, io, it->get()};
  return it->get();
}

void Pool::release(Local* l, std::unique_ptr<Connection> conn) {
  const bool keep = conn->usable();
  if (!keep) {
    conn.reset();
    --l->open;
    // A session that ended often means the server restarted and ended the idle ones too:
    // they are dropped now, so that the read run again gets a fresh connection.
    const auto before = l->idle.size();
    std::erase_if(l->idle, [](auto& c) { return !c->StillAlive(); });
    l->open -= static_cast<int>(before - l->idle.size());
  }
  if (!l->waiters.empty()) {
    Waiter* w = l->waiters.front();
    l->waiters.pop_front();
    w->conn = std::move(conn);  // null when the slot came free instead
    // Resumed from the io_context, not from inside the releasing task.
    boost::asio::post(*l->io, [h = w->h] { h.resume(); });
    return;
  }
  if (keep) l->idle.push_back(std::move(conn));
}

void Pool::wakeNext(Local* l) {
  if (l->waiters.empty()) return;
  Waiter* w = l->waiters.front();
  l->waiters.pop_front();
  boost::asio::post(*l->io, [h = w->h] { h.resume(); });
}

Error Pool::gate() {
  std::scoped_lock lock(mu);
  if (state == State::kDown && Clock::now() < nextAttempt) return lastError;
  return Error();
}

void Pool::noteDown(const Error& err) {
  bool announce = false;
  {
    std::scoped_lock lock(mu);
    announce = state != State::kDown;
    state = State::kDown;
    backoff = backoff == Duration{} ? kFirstBackoff : std::min(2 * backoff, kMaxBackoff);
    nextAttempt = Clock::now() + backoff;
    lastError = err;
  }
  if (announce && options.log) options.log->Error(kUnavailableLine, {{"err", err.text()}});
}

void Pool::noteUp() {
  bool announce = false;
  {
    std::scoped_lock lock(mu);
    announce = state == State::kDown;
    state = State::kUp;
    backoff = Duration{};
  }
  if (announce && options.log) options.log->Info(kAvailableLine);
}

Task<std::expected<std::unique_ptr<Connection>, Error>> Pool::open(boost::asio::io_context& io) {
  auto conn = co_await Connection::Connect(io, options.conninfo, options.connectTimeout);
  if (!conn) co_return std::unexpected(conn.error());
  bool needFirstUse = false;
  {
    std::scoped_lock lock(mu);
    needFirstUse = !firstUseDone && options.firstUse;
  }
  if (needFirstUse) {
    Error err = co_await options.firstUse(**conn);
    if (err) co_return std::unexpected(err);
    std::scoped_lock lock(mu);
    firstUseDone = true;
  }
  Error err = co_await (*conn)->Setup(options.statements, options.statementTimeout);
  if (err) co_return std::unexpected(err);
  co_return std::move(*conn);
}

Task<std::expected<Pool::Lease, Error>> Pool::Acquire(Purpose purpose) {
  Local* l = local();
  if (l == nullptr) {
    co_return std::unexpected(Error::New("database pool used on a thread without io_context"));
  }
  for (;;) {
    while (!l->idle.empty()) {
      std::unique_ptr<Connection> c = std::move(l->idle.back());
      l->idle.pop_back();
      if (purpose == Purpose::kRead || c->StillAlive()) co_return Lease(this, l, std::move(c));
      --l->open;  // closed while idle: the server restarted or ended the session
    }
    if (l->open < options.perThread) {
      if (Error err = gate()) {
        wakeNext(l);  // each waiter in turn fails as fast as this one
        co_return std::unexpected(Wrap("database unavailable: ", err));
      }
      ++l->open;
      auto c = co_await open(*l->io);
      if (!c) {
        --l->open;
        noteDown(c.error());
        wakeNext(l);  // a slot came free: the next waiter sees the failure for itself
        co_return std::unexpected(Wrap("database unavailable: ", c.error()));
      }
      noteUp();
      co_return Lease(this, l, std::move(*c));
    }
    Waiter w{l, nullptr, {}};
    co_await w;
    if (w.conn) co_return Lease(this, l, std::move(w.conn));
  }
}

}  // namespace tarvex::platform::pg
