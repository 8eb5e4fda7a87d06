// Server: an HTTP/1.1 server on one TCP address (Boost.Beast and Asio underneath).
//
// Each accepted connection is served by a coroutine of its own on a pool of io threads, so
// requests on different connections run concurrently; pipelined requests on one connection are
// answered in order. The handler's task must not block its thread: one that waits suspends its
// connection only, and the thread serves the others meanwhile.
//
//   Server srv({.address = ":8080", .handler = h, .readHeaderTimeout = 5s});
//   std::thread t([&] { Error e = srv.ListenAndServe(); });   // ErrServerClosed after Shutdown
//   srv.Shutdown(std::chrono::steady_clock::now() + 5s);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace tarvex::platform::http {

// What `ListenAndServe` returns once `Shutdown` has begun.
extern const Error ErrServerClosed;

// Runs once per accepted connection; returns the base context of all its requests.
using ConnContext = std::function<Context(const Endpoint& local, const Endpoint& remote)>;

// Runs on each request once its header is read, before its body is and before the handler
// runs; the request it sees has no body. A guard that answers (writes the response and returns
// true) ends the connection with that answer: the body is never read.
using HeadGuard = std::function<bool(ResponseWriter& w, const Request& r)>;

// ServerObserver
// What a server tells an operator's counts of its connections and of the answers it sends
// without the handler. Called on the io threads, from any number of them at once; a call must
// be cheap and must not block. A connection is told as Opened, then any number of Idle and
// Busy in turn (Busy also when its wait ends otherwise, so a connection is never left idle),
// then Closed, perhaps each on another thread than the one before.
class ServerObserver {
 public:
  // A connection was accepted / has ended.
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // A kept-alive connection waits for its next request, holding no request buffers / its wait
  // has ended: the next request has begun, or the connection is about to close.
  virtual void ConnectionIdle() = 0;
  virtual void ConnectionBusy() = 0;
  // A client waits to be accepted because the server is at its connection limit: told once
  // for each client the server begins to make room for, however long that takes.
  virtual void ConnectionDeferred() = 0;
  // An answer the server sent without the handler: its own refusal of a request it could not
  // take (400, 408, 414, 431, 501, 505), the head guard's answer, or that to OPTIONS *.
  // `method` is the request's, or empty when its header was refused.
  virtual void Answered(int status, std::string_view method) = 0;

 protected:
  ~ServerObserver() = default;
};

struct ServerOptions {
  // "host:port"; an empty host means every interface, an empty address port 80, port 0 any.
  std::string address;
  Handler handler;
  // Time allowed for a request header: from acceptance for the first request, from the first
  // byte for later ones on a kept-alive connection. Zero: no limit.
  std::chrono::milliseconds readHeaderTimeout{5000};
  // Time allowed for a request body once its header has been read: between two reads of it
  // (`readBodyIdleTimeout`, a client that stops sending) and for the whole of it
  // (`readBodyTimeout`, one that trickles; two minutes carry the 10 MiB a body may have at
  // 90 KB/s). On expiry the client is answered 408 with "Connection: close" and the connection
  // closed. Zero: no limit.
  std::chrono::milliseconds readBodyIdleTimeout{60000};
  std::chrono::milliseconds readBodyTimeout{120000};
  ConnContext connContext;  // optional
  HeadGuard headGuard;      // optional
  int ioThreads = 0;        // 0: as many as the CPUs the process may run on
  // Connections served at once; beyond it new ones wait in the listen queue. 0: a limit that
  // stays clear of the open-files limit, which `ListenAndServe` raises to its hard maximum.
  // At the limit a client that waits is made room for: the connection that has waited longest
  // for the rest of a request is closed once it has waited a second (a body cut off so is
  // answered 408); only while no connection is in the middle of a request, the one idle
  // longest.
  std::size_t maxConnections = 0;
  // Optional: told of the connections and the server's own answers. Null: nothing is told,
  // and nothing is paid for it. REQUIRES: outlives the server.
  ServerObserver* observer = nullptr;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server (`Close`) unless it is closed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Server::ListenAndServe()
  // Binds, listens and serves until `Shutdown`; then returns `ErrServerClosed`. A failure to
  // bind or to accept is returned as an error such as
  // "listen tcp :8080: bind: address already in use".
  Error ListenAndServe();

  // Server::Shutdown()
  // Stops listening at once, closes idle connections, lets requests in progress finish (their
  // responses carry "Connection: close"), and returns when no connection is left or at
  // `deadline`. Later calls have no further effect. Safe to call from any thread. The
  // destructor waits no longer than `deadline` either: a request whose handler is still
  // waiting then is cut off (see ~Server).
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  // Server::Close()
  // Shuts down (at once, unless `Shutdown` has begun), closes every connection and stops the
  // io threads by the shutdown's deadline, or a moment after it for the connections to end.
  // Returns false when a handler still waited then: its request is cut off (the connection
  // closes without an answer), and what its task refers to is left allocated, reachable, for
  // the rest of the process, since the task may still resume on another thread: the process is
  // to exit without destroying what the task may still use (its store). Later calls return the
  // same; nothing else may be called after it but the destructor.
  bool Close();

  // The bound port, once listening; 0 before that or after a failure to bind. Blocks until
  // `ListenAndServe` has either bound or failed.
  uint16_t WaitListening();

  // The most bytes of streamed bodies that one connection has held at once since the server
  // started: the largest piece a stream made (see `BodyStream`); 0 when none was streamed, or
  // once closed.
  std::size_t StreamedPieceMost() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;  // null once closed
  bool closedWhole = true;
};

}  // namespace tarvex::platform::http
