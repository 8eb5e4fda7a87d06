// The connection's session, from acceptance to close (see session.cpp for its steps). The
// session reads requests (session.cpp) and answers them (session_answer.cpp): running the
// handler, framing its response and sending it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/request_buffers.h"
#include "platform/http/server_impl.h"
#include "platform/http/wire.h"

namespace tarvex::platform::http {

namespace detail {

inline bool wouldBlock(const boost::system::error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

}  // namespace detail

struct Server::Impl::Session {
  // How reading a body ended.
  enum class BodyRead { kWhole, kMalformed, kClientLeft, kTimedOut };
  // What the connection does once a response is out, or could not be sent.
  enum class AfterAnswer { kNextRequest, kClose, kLinger };

  // A connection's clock, made the first time a read has a deadline: most connections never
  // need one. Rings on the connection's context.
  struct Deadline {
    std::unique_ptr<detail::net::steady_timer> timer;

    void Set(const std::shared_ptr<Conn>& conn, Clock::time_point at) {
      if (!timer) timer = std::make_unique<detail::net::steady_timer>(conn->executor);
      timer->expires_at(at);
      conn->armed = true;
      timer->async_wait([conn, tick = ++conn->tick](const boost::system::error_code& ec) {
        if (ec || !conn->armed || conn->tick != tick) return;
        expire(*conn);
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
    HandlerWait(Impl& owner, Executor ex) : server(owner), executor(std::move(ex)) {}

    // The task's completion callback; `self` is the HandlerWait.
    static void Finished(void* self) {
      auto* w = static_cast<HandlerWait*>(self);
      Impl& s = w->server;  // once the resumption is posted, `w` may be gone
      if (w->state.exchange(kFinished, std::memory_order_acq_rel) == kArmed)
        detail::net::post(w->executor, std::move(*w->resumption));
      s.countHandlerAway(-1);
    }

    // Suspends the coroutine until the task has finished. REQUIRES: the task was started with
    // `Finished` and did not finish at once.
    detail::net::awaitable<void> Wait() {
      server.countHandlerAway(+1);
      co_await detail::net::async_initiate<decltype(detail::net::use_awaitable), void()>(
          [this](auto handler) {
            resumption.emplace(std::move(handler));
            if (state.exchange(kArmed, std::memory_order_acq_rel) == kFinished)
              detail::net::post(executor, std::move(*resumption));  // finished meanwhile
          },
          detail::net::use_awaitable);
    }

   private:
    static constexpr int kWaiting = 0, kArmed = 1, kFinished = 2;
    Impl& server;
    const Executor executor;
    std::atomic<int> state{kWaiting};
    // Emplaced, never assigned: Asio 1.81's assignment of this type recurses without end.
    std::optional<detail::net::any_completion_handler<void()>> resumption;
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
  detail::Lease rb;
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
  bool open(const tcp::endpoint& peer);

  // Returns once bytes of the next request are in the buffer, or may be on the socket for the
  // first one. False: the connection is done.
  detail::net::awaitable<bool> awaitRequest();

  // Drops the empty lines at the start of the buffer; true if there were any.
  bool dropEmptyLines();

  // Parses the request header from the buffer and, when it is not whole there, from the
  // socket under the header clock. Returns the parser's outcome for `JudgeHead`.
  detail::net::awaitable<boost::system::error_code> readHeader();

  // Runs the server's head guard on the request whose header has been read; true when the
  // guard answered it, the answer has been sent and the connection is done.
  detail::net::awaitable<bool> guardHead();

  // Reads the rest of the body, whole, before the handler runs; beyond the cap it is cut and
  // the message marked truncated. Under the body's clocks: `readBodyIdleTimeout` for each wait,
  // `readBodyTimeout` for the whole; kTimedOut when one has rung, or when the connection was
  // taken to make room for another client.
  detail::net::awaitable<BodyRead> readBody();

  // One read of request bytes that waits for the client, on the thread's list of reading
  // connections meanwhile.
  detail::net::awaitable<std::tuple<boost::system::error_code, std::size_t>> readMore();

  // Tells the server's observer, if any, of an answer sent without the handler.
  void told(int status, std::string_view method) const {
    if (server.opt.observer != nullptr) server.opt.observer->Answered(status, method);
  }

  // Answers 408 without waiting for the client, which has stopped sending; the connection
  // closes.
  void timedOut();

  // Runs the handler on the request and sends its response: head and body in one write when the
  // socket takes them, the rest as it drains; a body of pieces in batches of them. A handler that
  // finishes at once costs no more than a call; one that waits suspends the connection, not the
  // thread, with the request, its message and the writer kept here until it has finished.
  detail::net::awaitable<AfterAnswer> answer();

  // Sends the answer `FrameRefusal` put into `rb->head`, then lingers; the connection closes.
  detail::net::awaitable<void> refuse();

  // Sends `bufs` whole: what the socket takes at once, the rest by waiting. False when the
  // connection failed.
  detail::net::awaitable<bool> sendAll(std::array<detail::net::const_buffer, 2> bufs);

  // Sends the head, the written body and then the body's pieces as they are, up to a few
  // hundred of them per system call, waiting whenever the socket takes no more. A client that
  // reads as fast as it is sent to does not keep the thread to itself: after every
  // `kTurnBytes` sent without a wait the thread's other connections go first. False when the
  // connection failed.
  detail::net::awaitable<bool> sendWithPieces(std::string_view head, std::string_view body,
                                              const BodyPieces& pieces);

  // Sends the head and the written body, then the body's stream piece by piece, each asked for
  // once the one before is in the socket: chunked when `chunked`, else as it is (the close ends
  // it). False when the connection failed or the stream did; the connection then is reset.
  detail::net::awaitable<bool> sendStream(BodyStream& stream, bool chunked);

  // The last response is out and the client may still be sending: end our half, then read
  // and drop its bytes for a while, so that closing does not reset the connection under the
  // response.
  detail::net::awaitable<void> linger();
};

}  // namespace tarvex::platform::http
