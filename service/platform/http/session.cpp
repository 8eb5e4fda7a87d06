// A connection's session, from acceptance to close. It owns its socket, its parser and its
// clock; for each request it borrows a read buffer, a request message, a response writer and an
// output buffer from its io thread (request_buffers.h). Each request takes the same steps:
//
//   awaitRequest   wait, with no clock and no buffers held, for the next request's first bytes
//   readHeader     parse the header, under the header read timeout
//   JudgeHead      serve it, refuse it with an answer of the server's own, or hang up
//   readBody       read the body whole, up to the cap (after "100 Continue" when asked)
//   answer         run the handler, wait for it if it waits, and send its response in one write
//   linger         after the last response, drop what the client still sends for a while
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "platform/http/listen.h"
#include "platform/http/request_buffers.h"
#include "platform/http/server_impl.h"
#include "platform/http/wire.h"

// GCC 12 pairs the coroutine frames' sized operator delete of Asio's awaitable with the wrong
// operator new and warns at -O1 and above; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvex::platform::http {

namespace {

using namespace detail;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The first read of a request that arrives on a kept-alive connection: a typical request
// header fits.
constexpr std::size_t kIdleRead = 1024;
// A connection whose requests keep arriving before it would wait lets the other connections of
// its thread go first after this many of them.
constexpr unsigned kReadyTurns = 16;
// After a response that left request bytes unread, the connection reads and drops what the
// client still sends for this long before closing, so the close does not reset the response.
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::size_t kLingerBytes = 64 << 20;

bool wouldBlock(const error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

// Writes as much of `bufs` as the socket takes without waiting; false on a failure.
bool sendNow(Socket& s, std::array<net::const_buffer, 2>& bufs) {
  for (;;) {
    if (bufs[0].size() + bufs[1].size() == 0) return true;
    error_code ec;
    std::size_t n = s.write_some(bufs, ec);
    if (wouldBlock(ec)) return true;
    if (ec) return false;
    for (auto& b : bufs) {
      const std::size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
  }
}

std::size_t readSize(const boost::beast::flat_buffer& b) {
  return std::clamp<std::size_t>(b.capacity() - b.size(), 4096, 65536);
}

}  // namespace

struct Server::Impl::Session {
  // How reading a body ended.
  enum class BodyRead { kWhole, kMalformed, kClientLeft };
  // What the connection does once a response is out, or could not be sent.
  enum class AfterAnswer { kNextRequest, kClose, kLinger };

  // A connection's clock, made the first time a read has a deadline: most connections never
  // need one. Rings on the connection's context.
  struct Deadline {
    std::optional<net::steady_timer> timer;

    void Set(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
      if (!timer) timer.emplace(conn->executor);
      timer->expires_at(at);
      conn->armed = true;
      timer->async_wait([conn, tick = ++conn->tick](const error_code& ec) {
        if (ec || !conn->armed || conn->tick != tick || conn->stream == nullptr) return;
        error_code ignored;
        conn->stream->close(ignored);
      });
    }

    void Clear(Conn& conn) {
      if (!conn.armed) return;
      conn.armed = false;
      ++conn.tick;
      timer->cancel();
    }
  };

  // A handler's task that did not finish at once, and the connection's coroutine waiting for
  // it. The task finishes on whichever thread resumed it last; its completion only posts the
  // coroutine's resumption to the connection's own context, so everything else stays on it.
  // The two sides meet in `state`: whichever comes second sends the resumption on its way, so
  // the completion never reads the resumption before the coroutine has put it there.
  class HandlerWait {
   public:
    HandlerWait(Impl& server, Executor executor) : server(server), executor(std::move(executor)) {}

    // The task's completion callback; `self` is the HandlerWait.
    static void Finished(void* self) {
      auto* w = static_cast<HandlerWait*>(self);
      Impl& s = w->server;  // once the resumption is posted, `w` may be gone
      if (w->state.exchange(kFinished, std::memory_order_acq_rel) == kArmed)
        net::post(w->executor, std::move(*w->resumption));
      s.countHandlerAway(-1);
    }

    // Suspends the coroutine until the task has finished. REQUIRES: the task was started with
    // `Finished` and did not finish at once.
    net::awaitable<void> Wait() {
      server.countHandlerAway(+1);
      co_await net::async_initiate<decltype(net::use_awaitable), void()>(
          [this](auto handler) {
            resumption.emplace(std::move(handler));
            if (state.exchange(kArmed, std::memory_order_acq_rel) == kFinished)
              net::post(executor, std::move(*resumption));  // finished meanwhile
          },
          net::use_awaitable);
    }

   private:
    static constexpr int kWaiting = 0, kArmed = 1, kFinished = 2;
    Impl& server;
    const Executor executor;
    std::atomic<int> state{kWaiting};
    // Emplaced, never assigned: Asio 1.81's assignment of this type recurses without end.
    std::optional<net::any_completion_handler<void()>> resumption;
  };

  Session(Impl& s, Socket& socket, std::shared_ptr<Conn> c)
      : server(s), sock(socket), conn(std::move(c)), rb(conn->buffer) {}

  Impl& server;
  Socket& sock;
  std::shared_ptr<Conn> conn;
  // The first header counts from acceptance. Its clock is set only if the header is not there
  // at once, which spares the timer for most connections.
  const Clock::time_point acceptedAt = Clock::now();
  Deadline deadline;
  Lease rb;
  std::optional<RequestParser> parser;  // refers to `rb->msg` while set
  Endpoint local;
  Endpoint remote;
  Context base;  // of every request on the connection

  bool firstRequest = true;
  unsigned readyInARow = 0;  // requests in a row that were there without a wait
  // The last read of the socket took less than it asked for, and nothing has waited since:
  // the socket most likely holds nothing more.
  bool socketDrained = false;

  // Names the connection's ends, runs the connection hook and borrows the first request's
  // buffers. False: close.
  bool open(const tcp::endpoint& peer) {
    conn->stream = &sock;
    if (server.inShutdown.load()) return false;
    error_code ec;  // the socket comes non-blocking and without delay (`AcceptNow`)
    tcp::endpoint localEP;
    if (server.boundLocal) {
      localEP = *server.boundLocal;  // a listener on one address accepts on that address only
    } else {
      localEP = sock.local_endpoint(ec);
      if (ec) return false;
    }
    local = ToEndpoint(localEP);
    remote = ToEndpoint(peer);
    if (server.opt.connContext) {
      try {
        base = server.opt.connContext(local, remote);
      } catch (...) {
        diag("http: connection hook failed for " + Describe(remote) + ": " +
             what(std::current_exception()) + "; connection closed");
        return false;
      }
    }
    rb.Take(local, remote);
    return true;
  }

  // Returns once bytes of the next request are in the buffer, or may be on the socket for the
  // first one. False: the connection is done.
  net::awaitable<bool> awaitRequest() {
    conn->phase = Phase::kWaiting;
    error_code ec;
    if (firstRequest) {
      // A client tends to send its first request right after connecting: read what is there.
      const std::size_t n = sock.read_some(rb->buffer.prepare(kIdleRead), ec);
      if (!ec) {
        rb->buffer.commit(n);
        socketDrained = n < kIdleRead;
      } else if (!wouldBlock(ec)) {
        co_return false;
      }
      co_return true;
    }
    if (server.inShutdown.load()) co_return false;
    // Between requests there is no clock: wait for the next request's first byte. What has
    // arrived already is read at once; else the connection gives back its buffers and waits
    // without any, so that a kept-alive client that is thinking costs next to nothing. Empty
    // lines between requests (some clients end a POST body with one) are no request.
    dropEmptyLines();
    while (rb->buffer.size() == 0) {
      if (!socketDrained) {
        const std::size_t n = sock.read_some(rb->buffer.prepare(kIdleRead), ec);
        if (!ec) {
          rb->buffer.commit(n);
          socketDrained = n < kIdleRead;
          if (dropEmptyLines() && rb->buffer.size() == 0) continue;
          // The next request was there at once. Now and then the thread's other connections
          // go first, as they would after a wait: a client that always has its next request
          // ready by the time it is answered must not keep the thread to itself.
          if (++readyInARow % kReadyTurns == 0) {
            socketDrained = false;
            co_await sock.async_read_some(net::mutable_buffer(), nothrow);  // at once
          }
          break;
        }
        if (!wouldBlock(ec)) co_return false;
      }
      readyInARow = 0;
      parser.reset();  // it refers to the message
      rb.Give();
      // The wait re-arms the socket in epoll, which reports bytes that are there already, so
      // it misses nothing. The read above is only the cheaper way when bytes may be there: it
      // is left out when the last read took less than it asked for and nothing waited since.
      // Meanwhile, at the connection limit, it may be closed to make room for another client.
      server.enterIdle(*conn);
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, nothrow);
      server.leaveIdle(*conn);
      if (wec) co_return false;
      rb.Take(local, remote);
      socketDrained = false;
    }
    conn->phase = Phase::kBusy;
    co_return true;
  }

  // Drops the empty lines at the start of the buffer; true if there were any.
  bool dropEmptyLines() {
    const auto data = rb->buffer.data();
    const std::size_t n = EmptyLinesAtStart({static_cast<const char*>(data.data()), data.size()});
    rb->buffer.consume(n);
    return n > 0;
  }

  // Parses the request header from the buffer and, when it is not whole there, from the
  // socket under the header clock. Returns the parser's outcome for `JudgeHead`.
  net::awaitable<error_code> readHeader() {
    parser.emplace(rb->msg);
    error_code ec;
    if (rb->buffer.size() > 0) ec = PutHead(parser, rb->msg, rb->buffer);
    bool clock = false;
    while (ec == bhttp::error::need_more || (!ec && !parser->is_header_done())) {
      if (!clock) {
        // The first header's clock runs since acceptance; a later one's starts now, with the
        // bytes of it that have just arrived. A header complete in its first bytes needs none.
        if (server.opt.readHeaderTimeout.count() > 0)
          deadline.Set(conn,
                       (firstRequest ? acceptedAt : Clock::now()) + server.opt.readHeaderTimeout);
        clock = true;
        socketDrained = false;
      }
      if (ec == bhttp::error::need_more) {
        auto [rec, n] =
            co_await sock.async_read_some(rb->buffer.prepare(readSize(rb->buffer)), nothrow);
        if (rec) {
          ec = rec;
          break;
        }
        rb->buffer.commit(n);
        ec = PutHead(parser, rb->msg, rb->buffer);
        continue;
      }
      auto [rec, n] = co_await bhttp::async_read_header(sock, rb->buffer, *parser, nothrow);
      ec = rec;
      // The start of the request came in later bytes and needs what `PutHead` does to it.
      if (ec == bhttp::error::bad_method || ec == bhttp::error::bad_version) {
        parser.emplace(rb->msg);
        ec = PutHead(parser, rb->msg, rb->buffer);
      }
    }
    if (clock) deadline.Clear(*conn);
    co_return ec;
  }

  // Reads the rest of the body, whole, before the handler runs; beyond the cap it is cut and
  // the message marked truncated.
  net::awaitable<BodyRead> readBody() {
    if (parser->expectContinue && parser->version >= 11) {
      if (!co_await sendAll({net::buffer(kContinue), net::const_buffer()}))
        co_return BodyRead::kClientLeft;
    }
    error_code ec;
    while (!parser->is_done()) {
      if (rb->buffer.size() > 0) {
        const std::size_t used = parser->put(rb->buffer.data(), ec);
        rb->buffer.consume(used);
        if (!ec && used > 0) continue;
        if (ec && ec != bhttp::error::need_more) break;
        ec = {};
        // Chunk data is taken as it comes; only a chunk line can pile up unparsed.
        if (used == 0 && rb->buffer.size() >= kMaxHeaderBytes) {
          ec = bhttp::error::bad_chunk;
          break;
        }
      }
      socketDrained = false;
      auto [rec, n] =
          co_await sock.async_read_some(rb->buffer.prepare(readSize(rb->buffer)), nothrow);
      if (rec) co_return BodyRead::kClientLeft;  // in the middle of its body
      rb->buffer.commit(n);
    }
    if (ec && !(ec == bhttp::error::body_limit && rb->msg.bodyTruncated))
      co_return BodyRead::kMalformed;
    co_return BodyRead::kWhole;
  }

  // Runs the handler on the request and sends its response in one write. A handler that
  // finishes at once costs no more than a call; one that waits suspends the connection, not the
  // thread, with the request, its message and the writer kept here until it has finished.
  net::awaitable<AfterAnswer> answer() {
    Message& m = rb->msg;
    ResponseWriter& w = rb->w;
    w.reset();
    if (m.target == "*") {
      w.WriteHeader(200);  // OPTIONS *: the server itself has nothing to add
    } else {
      Request req(m, base);
      try {
        Task<void> task = server.opt.handler(w, req);
        HandlerWait wait(server, conn->executor);
        if (!task.Start(&HandlerWait::Finished, &wait)) co_await wait.Wait();
        task.Result();
      } catch (...) {
        diag("http: handler failed serving " + Describe(remote) + ": " +
             what(std::current_exception()) + "; connection closed");
        co_return AfterAnswer::kClose;
      }
    }
    const int code = w.statusCode();
    if (code < 100 || code > 999) {
      diag("http: handler wrote invalid status code " + std::to_string(code) + " serving " +
           Describe(remote) + "; connection closed");
      co_return AfterAnswer::kClose;
    }

    const bool keepOpen =
        parser->keep_alive() && !m.bodyTruncated && !server.inShutdown.load() && !AsksToClose(w);
    ConnHeader connField = ConnHeader::kNone;
    if (!keepOpen) {
      connField = ConnHeader::kClose;
    } else if (parser->version < 11) {
      connField = ConnHeader::kKeepAlive;
    }
    const bool withBody = FrameResponse(rb->head, w, m.method == "HEAD", connField);
    bool sent = false;
    if (withBody && w.bodyPieces() != nullptr) {
      sent = co_await sendWithPieces(rb->head, w.bodyBytes(), *w.bodyPieces());
    } else {
      sent = co_await sendAll(
          {net::buffer(rb->head), withBody ? net::buffer(w.bodyBytes()) : net::const_buffer()});
    }
    if (!sent) co_return AfterAnswer::kClose;
    if (keepOpen) co_return AfterAnswer::kNextRequest;
    // Unread request bytes may follow the response: linger before closing.
    co_return m.bodyTruncated || rb->buffer.size() > 0 ? AfterAnswer::kLinger : AfterAnswer::kClose;
  }

  // Sends the answer `FrameRefusal` put into `rb->head`, then lingers; the connection closes.
  net::awaitable<void> refuse() {
    // Two steps: GCC 12 miscompiles an `if` with a co_await in its condition and its branch.
    const bool sent = co_await sendAll({net::buffer(rb->head), net::const_buffer()});
    if (sent) co_await linger();
  }

  // Sends `bufs` whole: what the socket takes at once, the rest by waiting. False when the
  // connection failed.
  net::awaitable<bool> sendAll(std::array<net::const_buffer, 2> bufs) {
    if (!sendNow(sock, bufs)) co_return false;
    if (bufs[0].size() + bufs[1].size() == 0) co_return true;
    socketDrained = false;
    auto [ec, n] = co_await net::async_write(sock, bufs, nothrow);
    co_return !ec;
  }

  // Sends the head, the written body and then the body's pieces as they are, up to a few
  // hundred of them per system call, waiting whenever the socket takes no more. A client that
  // reads as fast as it is sent to does not keep the thread to itself: after every
  // `kTurnBytes` sent without a wait the thread's other connections go first. False when the
  // connection failed.
  net::awaitable<bool> sendWithPieces(std::string_view head, std::string_view body,
                                      const BodyPieces& pieces) {
    constexpr std::size_t kBatch = 256;
    std::array<iovec, kBatch> iov;
    std::size_t used = 0;  // iov[0, used) is still to go
    std::size_t next = 0;  // the first piece not in iov yet
    auto add = [&](std::string_view s) {
      if (!s.empty()) iov[used++] = {const_cast<char*>(s.data()), s.size()};
    };
    add(head);
    add(body);
    constexpr std::size_t kTurnBytes = 256 << 10;
    const std::size_t count = pieces.count();
    std::size_t sinceWait = 0;
    for (;;) {
      while (used < kBatch && next < count) add(pieces.piece(next++));
      if (used == 0) co_return true;
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = used;
      const ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        socketDrained = false;
        sinceWait = 0;
        auto [ec] = co_await sock.async_wait(Socket::wait_write, nothrow);
        if (ec) co_return false;
        continue;
      }
      sinceWait += static_cast<std::size_t>(n);
      if (sinceWait >= kTurnBytes) {
        sinceWait = 0;
        socketDrained = false;
        auto [ec] = co_await sock.async_wait(Socket::wait_write, nothrow);  // at once, in turn
        if (ec) co_return false;
      }
      std::size_t left = static_cast<std::size_t>(n), done = 0;
      while (done < used && left >= iov[done].iov_len) left -= iov[done++].iov_len;
      if (done < used) {
        iov[done].iov_base = static_cast<char*>(iov[done].iov_base) + left;
        iov[done].iov_len -= left;
      }
      std::copy(iov.begin() + static_cast<std::ptrdiff_t>(done),
                iov.begin() + static_cast<std::ptrdiff_t>(used), iov.begin());
      used -= done;
    }
  }

  // The last response is out and the client may still be sending: end our half, then read
  // and drop its bytes for a while, so that closing does not reset the connection under the
  // response.
  net::awaitable<void> linger() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    conn->phase = Phase::kLingering;
    deadline.Set(conn, Clock::now() + kLinger);
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      rb->buffer.clear();
      auto [rec, n] = co_await sock.async_read_some(rb->buffer.prepare(65536), nothrow);
      if (rec) break;
      dropped += n;
    }
  }
};

net::awaitable<void> Server::Impl::serve(Socket socket, tcp::endpoint peer,
                                         std::shared_ptr<Conn> conn) {
  // Leaves the registry however the coroutine ends, also when its frame is destroyed unrun.
  struct Registration {
    Impl* server;
    Conn* conn;
    ~Registration() {
      conn->stream = nullptr;
      conn->buffer = nullptr;
      server->deregister(*conn);
    }
  } registration{this, conn.get()};

  Session s(*this, socket, conn);
  if (!s.open(peer)) co_return;
  for (;; s.firstRequest = false) {
    if (!co_await s.awaitRequest()) co_return;
    const error_code ec = co_await s.readHeader();
    conn->phase = Phase::kBusy;

    const HeadVerdict verdict = JudgeHead(ec, *s.parser, s.rb->msg);
    if (verdict.action == HeadVerdict::Action::kHangUp) co_return;
    if (verdict.action == HeadVerdict::Action::kRefuse) {
      FrameRefusal(s.rb->head, verdict.code, verdict.detail);
      co_await s.refuse();
      co_return;
    }

    if (!s.parser->is_done()) {
      switch (co_await s.readBody()) {
        case Session::BodyRead::kWhole:
          break;
        case Session::BodyRead::kClientLeft:
          co_return;
        case Session::BodyRead::kMalformed:
          FrameRefusal(s.rb->head, 400, "malformed request body");
          co_await s.refuse();
          co_return;
      }
    }

    switch (co_await s.answer()) {
      case Session::AfterAnswer::kNextRequest:
        break;
      case Session::AfterAnswer::kClose:
        co_return;
      case Session::AfterAnswer::kLinger:
        co_await s.linger();
        co_return;
    }
  }
}

}  // namespace tarvex::platform::http
