// ResponseWriter: what a handler answers. It buffers the status, the header fields and the
// body; the server frames them (Content-Length, Date, Connection) and writes them at once. A
// body of unknown length ends in a stream that the server sends piece by piece.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/runtime/task.h"

namespace tarvex::platform::http {

// BodyPieces
// The end of a body that the server sends as it is, without copying it into the response: the
// pieces in order, each valid for as long as the object lives. A large body made of bytes that
// exist already (shared, immutable) goes out this way, so a slow client holds references to
// them and not a copy. Pieces are read from the thread that serves the response only.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  virtual std::size_t count() const = 0;
  virtual std::string_view piece(std::size_t i) const = 0;
  // The pieces' length together. Pieces that know it without reading each piece say so here:
  // a body of very many pieces then goes out without a first pass over all of them.
  virtual std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count(); ++i) n += piece(i).size();
    return n;
  }
};

// BodyStream
// The end of a body that is made while it is sent: the server asks for a piece, sends it, and
// asks for the next only once the socket has taken it, so a connection never holds more than
// one piece, however slowly its client reads. Its length is not known up front: HTTP/1.1
// clients get it chunked, HTTP/1.0 clients until the connection closes. A stream that fails
// after the first bytes have gone out cannot change the status any more: the connection is
// reset, so that the client cannot take the cut body for a whole one.
class BodyStream {
 public:
  enum class Step { kMore, kDone, kFailed };
  virtual ~BodyStream() = default;
  // Appends the next piece to `out`, which is empty on each call: kMore when more follows,
  // kDone with the last piece (which may be empty), kFailed to cut the connection.
  virtual Task<Step> Next(std::string& out) = 0;
};

class ResponseWriter {
 public:
  // Header fields to send with the response.
  Headers& header() { return fields; }

  // Records the status, which goes out with the response once the handler returns; only the
  // first call counts. Writing a body implies status 200.
  void WriteHeader(int code) {
    if (status == 0) status = code;
  }

  // Appends to the body.
  void Write(std::string_view bytes) {
    WriteHeader(200);
    out.append(bytes);
  }

  // The body buffer itself, for writers that append straight into it (implies status 200).
  std::string& body() {
    WriteHeader(200);
    return out;
  }

  // Ends the body with `pieces`, after what has been written (implies status 200). Nothing
  // may be written after them.
  void WritePieces(std::unique_ptr<const BodyPieces> pieces) {
    WriteHeader(200);
    tail = std::move(pieces);
    tailSize = tail->size();
  }

  // Ends the body with `stream`, after what has been written (implies status 200). Nothing may
  // be written after it.
  void WriteStream(std::unique_ptr<BodyStream> s) {
    WriteHeader(200);
    stream = std::move(s);
  }

  // The pattern of the route that took the request, told by the router as it hands the
  // request over (`Mux::ServeHTTP`); empty when no route took it. For counts by route, which
  // then need no second match of the path.
  void SetRoute(std::string_view pattern) { routed = pattern; }
  std::string_view route() const { return routed; }

  int statusCode() const { return status == 0 ? 200 : status; }
  bool wroteHeader() const { return status != 0; }
  const Headers& headers() const { return fields; }
  // The body as written, without the pieces.
  const std::string& bodyBytes() const { return out; }
  // The pieces that follow `bodyBytes`, or null.
  const BodyPieces* bodyPieces() const { return tail.get(); }
  // The stream that follows `bodyBytes`, or null; its length is unknown.
  BodyStream* bodyStream() const { return stream.get(); }
  // The whole body's length, pieces included.
  std::size_t bodySize() const { return out.size() + tailSize; }
  // The whole body, pieces included, as one text (for tests and diagnostics).
  std::string bodyText() const {
    std::string all = out;
    if (tail) {
      all.reserve(bodySize());
      for (std::size_t i = 0; i < tail->count(); ++i) all.append(tail->piece(i));
    }
    return all;
  }

  // Forgets everything for the next response, keeping the buffers' capacity.
  void reset() {
    status = 0;
    fields.clear();
    out.clear();
    tail.reset();
    tailSize = 0;
    stream.reset();
    routed = {};
  }

 private:
  int status = 0;
  std::string_view routed;  // a pattern the router keeps
  Headers fields;
  std::string out;
  std::unique_ptr<const BodyPieces> tail;
  std::size_t tailSize = 0;
  std::unique_ptr<BodyStream> stream;
};

// A handler answers one request: its task writes the response and finishes. It starts on the
// connection's thread and never blocks it; a handler that has to wait (a database round trip)
// suspends its task, which may then finish on another thread. The writer and the request stay
// valid until the task has finished; the response goes out then.
using Handler = std::function<Task<void>(ResponseWriter&, const Request&)>;

}  // namespace tarvex::platform::http
