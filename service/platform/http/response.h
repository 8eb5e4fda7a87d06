// ResponseWriter: what a handler answers. It buffers the status, the header fields and the
// body; the server frames them (Content-Length, Date, Connection) and writes them at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/task.h"

namespace tarvex::platform::http {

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

  int statusCode() const { return status == 0 ? 200 : status; }
  bool wroteHeader() const { return status != 0; }
  const Headers& headers() const { return fields; }
  const std::string& bodyBytes() const { return out; }

  // Forgets everything for the next response, keeping the buffers' capacity.
  void reset() {
    status = 0;
    fields.clear();
    out.clear();
  }

 private:
  int status = 0;
  Headers fields;
  std::string out;
};

// A handler answers one request: its task writes the response and finishes. It starts on the
// connection's thread and never blocks it; a handler that has to wait (a database round trip)
// suspends its task, which may then finish on another thread. The writer and the request stay
// valid until the task has finished; the response goes out then.
using Handler = std::function<Task<void>(ResponseWriter&, const Request&)>;

}  // namespace tarvex::platform::http
