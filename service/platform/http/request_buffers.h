// The buffers a connection borrows while it reads, handles and answers one request.
//
// Idle connections hold none: a connection borrows a set from its io thread's pool when a
// request begins and gives it back once it has answered and nothing more has arrived. A thread
// rarely has more than a few connections in the middle of a request, so a few sets, with the
// capacity earlier requests gave them, serve all of its connections without allocating.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/wire.h"

namespace tarvex::platform::http::detail {

struct RequestBuffers {
  boost::beast::flat_buffer buffer;  // read from the socket, not yet parsed
  Message msg;
  // The request's parser, which refers to `msg` while set. Here rather than in the connection,
  // so that a connection that waits for its next request keeps no parser.
  std::optional<RequestParser> parser;
  ResponseWriter w;
  std::string head;  // status line and header fields; the body goes out from `w` beside it
};

// The sets of one io thread that no connection holds.
class BufferPool {
 public:
  std::unique_ptr<RequestBuffers> Take();

  // Keeps `set` for the next request, without the request's bytes and without what one large
  // request made its buffers grow to.
  void Give(std::unique_ptr<RequestBuffers> set);

  // The pool of the calling thread.
  static BufferPool& OfThisThread();

 private:
  std::vector<std::unique_ptr<RequestBuffers>> free;
};

// A connection's hold on a set of request buffers, given back when it ends. The connection's
// registry entry sees the read buffer while it is held.
class Lease {
 public:
  explicit Lease(boost::beast::flat_buffer*& slot) : exposed(slot) {}
  ~Lease() { Give(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  RequestBuffers* operator->() const { return set.get(); }

  // Borrows a set unless one is held already.
  void Take(const Endpoint& local, const Endpoint& remote) {
    if (set) return;
    set = BufferPool::OfThisThread().Take();
    set->msg.local = local;
    set->msg.remote = remote;
    exposed = &set->buffer;
  }

  // REQUIRES: the buffers are not in use by a pending operation.
  void Give() {
    if (!set) return;
    exposed = nullptr;
    BufferPool::OfThisThread().Give(std::move(set));
  }

 private:
  std::unique_ptr<RequestBuffers> set;
  boost::beast::flat_buffer*& exposed;
};

}  // namespace tarvex::platform::http::detail
