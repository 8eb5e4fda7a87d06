// A connection's answers: running the handler on a request, framing its response, and sending
// it, whole or in pieces; and the server's own refusals.
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>

#include "platform/http/listen.h"
#include "platform/http/session.h"

// GCC 12 pairs the coroutine frames' sized operator delete of Asio's awaitable with the wrong
// operator new and warns at -O1 and above; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvex::platform::http {

namespace {

using namespace detail;
using boost::system::error_code;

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

}  // namespace

net::awaitable<Server::Impl::Session::AfterAnswer> Server::Impl::Session::answer() {
  Message& m = rb->msg;
  ResponseWriter& w = rb->w;
  w.reset();
  if (m.target == "*") {
    w.WriteHeader(200);  // OPTIONS *: the server itself has nothing to add
    told(200, m.method);
  } else {
    Request req(m, base);
    try {
      Task<void> task = server.opt.handler(w, req);
      HandlerWait wait(server, conn->executor);
      if (!task.Start(conn->executor.context(), &HandlerWait::Finished, &wait))
        co_await wait.Wait();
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

  // A streamed body has no length: an HTTP/1.0 client gets it until the connection closes.
  const bool chunked = rb->parser->version >= 11;
  const bool endsByClose = w.bodyStream() != nullptr && !chunked && m.method != "HEAD";
  const bool keepOpen = rb->parser->keep_alive() && !m.bodyTruncated && !server.inShutdown.load() &&
                        !AsksToClose(w) && !endsByClose;
  ConnHeader connField = ConnHeader::kNone;
  if (!keepOpen) {
    connField = ConnHeader::kClose;
  } else if (rb->parser->version < 11) {
    connField = ConnHeader::kKeepAlive;
  }
  const bool withBody = FrameResponse(rb->head, w, m.method == "HEAD", connField, chunked);
  bool sent = false;
  if (withBody && w.bodyStream() != nullptr) {
    sent = co_await sendStream(*w.bodyStream(), chunked);
    if (!sent) {
      // A reset, not a close: a client must not take a cut body for a whole one.
      error_code ec;
      sock.set_option(net::socket_base::linger(true, 0), ec);
      sock.close(ec);  // here: a socket destroyed with a linger set is closed without it
    }
  } else if (withBody && w.bodyPieces() != nullptr) {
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

net::awaitable<bool> Server::Impl::Session::guardHead() {
  if (!server.opt.headGuard) co_return false;
  ResponseWriter& w = rb->w;
  w.reset();
  try {
    if (!server.opt.headGuard(w, Request(rb->msg, base))) co_return false;
  } catch (...) {
    diag("http: head guard failed serving " + Describe(remote) + ": " +
         what(std::current_exception()) + "; connection closed");
    co_return true;
  }
  const bool withBody = FrameResponse(rb->head, w, rb->msg.method == "HEAD", ConnHeader::kClose);
  told(w.statusCode(), rb->msg.method);
  const bool sent = co_await sendAll(
      {net::buffer(rb->head), withBody ? net::buffer(w.bodyBytes()) : net::const_buffer()});
  // The body, unread, may still be on its way: linger, so that closing resets no answer.
  const bool unread = !rb->parser->is_done() || rb->buffer.size() > 0;
  if (sent && unread) co_await linger();
  co_return true;
}

net::awaitable<void> Server::Impl::Session::refuse() {
  // Two steps: GCC 12 miscompiles an `if` with a co_await in its condition and its branch.
  const bool sent = co_await sendAll({net::buffer(rb->head), net::const_buffer()});
  if (sent) co_await linger();
}

net::awaitable<bool> Server::Impl::Session::sendAll(std::array<net::const_buffer, 2> bufs) {
  if (!sendNow(sock, bufs)) co_return false;
  if (bufs[0].size() + bufs[1].size() == 0) co_return true;
  socketDrained = false;
  auto [ec, n] = co_await net::async_write(sock, bufs, nothrow);
  co_return !ec;
}

net::awaitable<bool> Server::Impl::Session::sendStream(BodyStream& stream, bool chunked) {
  // Each size line after the first carries the end of the chunk before it.
  std::string line;
  bool inChunk = false;  // a chunk's data is out, its closing line break not yet
  auto sizeLine = [&](std::string& to, std::size_t n) {
    if (inChunk) to += "\r\n";
    char hex[16];
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
    to.append(hex, end);
    to += "\r\n";
    inChunk = true;
  };
  const std::string_view first = rb->w.bodyBytes();
  if (chunked && !first.empty()) sizeLine(rb->head, first.size());
  if (!co_await sendAll({net::buffer(rb->head), net::buffer(first)})) co_return false;

  std::string piece;
  for (;;) {
    piece.clear();
    BodyStream::Step step = BodyStream::Step::kFailed;
    try {
      Task<BodyStream::Step> task = stream.Next(piece);
      HandlerWait wait(server, conn->executor);
      if (!task.Start(conn->executor.context(), &HandlerWait::Finished, &wait))
        co_await wait.Wait();
      step = task.Result();
    } catch (...) {
      diag("http: body stream failed serving " + Describe(remote) + ": " +
           what(std::current_exception()) + "; connection reset");
    }
    if (step == BodyStream::Step::kFailed) co_return false;
    server.noteStreamPiece(piece.size());
    if (!piece.empty()) {
      line.clear();
      if (chunked) sizeLine(line, piece.size());
      if (!co_await sendAll({net::buffer(line), net::buffer(piece)})) co_return false;
    }
    if (step == BodyStream::Step::kDone) break;
  }
  if (!chunked) co_return true;
  line = inChunk ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
  co_return co_await sendAll({net::buffer(line), net::const_buffer()});
}

net::awaitable<bool> Server::Impl::Session::sendWithPieces(std::string_view head,
                                                           std::string_view body,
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

}  // namespace tarvex::platform::http
