// A connection's session, from acceptance to close. It owns its socket and its clock; for each
// request it borrows a read buffer, a parser, a request message, a response writer and an
// output buffer from its io thread (request_buffers.h). Each request takes the same steps:
//
//   awaitRequest   wait, with no clock and no buffers held, for the next request's first bytes
//   readHeader     parse the header, under the header read timeout
//   JudgeHead      serve it, refuse it with an answer of the server's own, or hang up
//   guardHead      let the head guard refuse it, its body unread
//   readBody       read the body whole, up to the cap (after "100 Continue" when asked), under
//                  the body's clocks: a 408 when the client stops sending
//   answer         run the handler, wait for it if it waits, and send its response
//                  (session_answer.cpp)
//   linger         after the last response, drop what the client still sends for a while
//
// This file holds the steps that read, and the loop that takes them.
#include "platform/http/session.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/listen.h"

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

std::size_t readSize(const boost::beast::flat_buffer& b) {
  return std::clamp<std::size_t>(b.capacity() - b.size(), 4096, 65536);
}

}  // namespace

bool Server::Impl::Session::open(const tcp::endpoint& peer) {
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

net::awaitable<bool> Server::Impl::Session::awaitRequest() {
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
    rb->parser.reset();  // it refers to the message
    rb.Give();
    // The wait re-arms the socket in epoll, which reports bytes that are there already, so
    // it misses nothing. The read above is only the cheaper way when bytes may be there: it
    // is left out when the last read took less than it asked for and nothing waited since.
    // Meanwhile, at the connection limit, it may be closed to make room for another client.
    server.enterIdle(*conn);
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, nothrow);
    leaveWaiting(*conn);
    if (wec) co_return false;
    rb.Take(local, remote);
    socketDrained = false;
  }
  conn->phase = Phase::kBusy;
  co_return true;
}

bool Server::Impl::Session::dropEmptyLines() {
  const auto data = rb->buffer.data();
  const std::size_t n = EmptyLinesAtStart({static_cast<const char*>(data.data()), data.size()});
  rb->buffer.consume(n);
  return n > 0;
}

net::awaitable<error_code> Server::Impl::Session::readHeader() {
  rb->parser.emplace(rb->msg);
  error_code ec;
  if (rb->buffer.size() > 0) ec = PutHead(rb->parser, rb->msg, rb->buffer);
  bool clock = false;
  while (ec == bhttp::error::need_more || (!ec && !rb->parser->is_header_done())) {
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
      auto [rec, n] = co_await readMore();
      if (rec) {
        ec = rec;
        break;
      }
      rb->buffer.commit(n);
      ec = PutHead(rb->parser, rb->msg, rb->buffer);
      continue;
    }
    server.enterReading(*conn);
    auto [rec, n] = co_await bhttp::async_read_header(sock, rb->buffer, *rb->parser, nothrow);
    leaveWaiting(*conn);
    ec = rec;
    // The start of the request came in later bytes and needs what `PutHead` does to it.
    if (ec == bhttp::error::bad_method || ec == bhttp::error::bad_version) {
      rb->parser.emplace(rb->msg);
      ec = PutHead(rb->parser, rb->msg, rb->buffer);
    }
  }
  if (clock) deadline.Clear(*conn);
  co_return ec;
}

net::awaitable<std::tuple<error_code, std::size_t>> Server::Impl::Session::readMore() {
  server.enterReading(*conn);
  auto [ec, n] = co_await sock.async_read_some(rb->buffer.prepare(readSize(rb->buffer)), nothrow);
  leaveWaiting(*conn);
  co_return std::tuple(ec, n);
}

net::awaitable<Server::Impl::Session::BodyRead> Server::Impl::Session::readBody() {
  if (rb->parser->expectContinue && rb->parser->version >= 11) {
    if (!co_await sendAll({net::buffer(kContinue), net::const_buffer()}))
      co_return BodyRead::kClientLeft;
  }
  const auto& o = server.opt;
  const Clock::time_point wholeBy =
      o.readBodyTimeout.count() > 0 ? Clock::now() + o.readBodyTimeout : Clock::time_point::max();
  // Made known to the clock and to whoever makes room: from here, expiring ends in a 408.
  conn->answerOnExpiry = true;
  conn->expired = false;
  struct Disarm {
    Session& s;
    ~Disarm() {
      s.deadline.Clear(*s.conn);
      s.conn->answerOnExpiry = false;
    }
  } disarm{*this};
  error_code ec;
  while (!rb->parser->is_done()) {
    if (rb->buffer.size() > 0) {
      const std::size_t used = rb->parser->put(rb->buffer.data(), ec);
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
    Clock::time_point by = wholeBy;
    if (o.readBodyIdleTimeout.count() > 0) by = std::min(by, Clock::now() + o.readBodyIdleTimeout);
    if (by != Clock::time_point::max()) deadline.Set(conn, by);
    auto [rec, n] = co_await readMore();
    if (conn->expired) co_return BodyRead::kTimedOut;
    if (rec) co_return BodyRead::kClientLeft;  // in the middle of its body
    rb->buffer.commit(n);
  }
  if (ec && !(ec == bhttp::error::body_limit && rb->msg.bodyTruncated))
    co_return BodyRead::kMalformed;
  co_return BodyRead::kWhole;
}

void Server::Impl::Session::timedOut() {
  FrameRefusal(rb->head, 408, "the request body did not arrive in time");
  error_code ec;
  // What the socket takes at once: a client that has stopped sending may have stopped reading.
  told(408, rb->msg.method);
  sock.write_some(net::buffer(rb->head), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> Server::Impl::Session::linger() {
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

  if (opt.observer != nullptr) opt.observer->ConnectionOpened();
  Session s(*this, socket, conn);
  if (!s.open(peer)) co_return;
  for (;; s.firstRequest = false) {
    if (!co_await s.awaitRequest()) co_return;
    const error_code ec = co_await s.readHeader();
    conn->phase = Phase::kBusy;

    const HeadVerdict verdict = JudgeHead(ec, *s.rb->parser, s.rb->msg);
    if (verdict.action == HeadVerdict::Action::kHangUp) co_return;
    if (verdict.action == HeadVerdict::Action::kRefuse) {
      FrameRefusal(s.rb->head, verdict.code, verdict.detail);
      s.told(verdict.code, {});  // the method may be the last request's, or none at all
      co_await s.refuse();
      co_return;
    }
    const bool guarded = co_await s.guardHead();
    if (guarded) co_return;

    if (!s.rb->parser->is_done()) {
      switch (co_await s.readBody()) {
        case Session::BodyRead::kWhole:
          break;
        case Session::BodyRead::kClientLeft:
          co_return;
        case Session::BodyRead::kTimedOut:
          s.timedOut();
          co_return;
        case Session::BodyRead::kMalformed:
          FrameRefusal(s.rb->head, 400, "malformed request body");
          s.told(400, s.rb->msg.method);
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
