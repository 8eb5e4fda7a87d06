// Pure HTTP/1.1 framing for the server: reading a request onto a `Message`, judging its head,
// splitting its target, and framing the server's own refusals and the handlers' responses.
// Nothing here touches a socket, so all of it is tested on bytes alone (wire_test.cpp).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace tarvex::platform::http::detail {

// The largest request header read.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// The longest request-target served, as common servers have it; longer ones get 414.
constexpr std::size_t kMaxTargetBytes = 8 << 10;
// The body is read up to 10 MiB and one byte, so a reader can tell "more than 10 MiB".
constexpr std::size_t kBodyCap = (std::size_t{10} << 20) + 1;

// Reads one request into a connection's `Message`, straight from the wire bytes: no header map
// of its own, and the message's strings keep their capacity from one request to the next.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Message& m);

  int version = 11;
  int hosts = 0;
  bool requestLine = false;  // the request-line has been read
  bool badHost = false;      // a Host value that is no host and port
  bool expectContinue = false;
  // Transfer-Encoding: a coding other than chunked before the final chunked, which the server
  // does not implement (501) ...
  bool unsupportedCoding = false;
  // ... or a list in which chunked is not the final coding, comes twice, or "identity" is
  // named: the body's length cannot be told (400).
  bool invalidCoding = false;
  // An HTTP major version other than 1 (set by `PutHead`).
  bool unsupportedVersion = false;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  void append(string_view bytes, error_code& ec);

  void addCodings(std::string_view list);

  Message& msg;
  bool chunked = false;  // chunked is the last coding so far
  bool sawChunked = false;
};

// PutHead()
// Hands the buffered start of a request to `parser`, consuming what it takes. The start is
// taken as common clients send it: empty lines before the request-line (a line feed after a
// POST body) are dropped, and HTTP/1.x above 1.1 is read as HTTP/1.1 (the version's digit is
// rewritten in the buffer); for either, `parser` is emplaced anew on `m` and given the bytes
// again. Another major version sets `unsupportedVersion` and fails with bad_version.
// Returns the parser's outcome, no error while the header is not whole yet; need_more when the
// bytes must grow before the parser can take them (they are no more than the start of an empty
// line): read more, then call again.
// REQUIRES: `parser` refers to `m`, and nothing of the current request has been consumed
// unless the parser took it.
boost::system::error_code PutHead(std::optional<RequestParser>& parser, Message& m,
                                  boost::beast::flat_buffer& buffer);

// EmptyLinesAtStart()
// The length of the empty lines (CRLF, or a lone LF) at the start of `bytes`.
std::size_t EmptyLinesAtStart(std::string_view bytes);

// ValidHost()
// Whether `value` is a Host field value: empty, or a host (a name of unreserved characters,
// escapes and sub-delimiters, or a bracketed IP literal) with an optional ":" port of digits.
bool ValidHost(std::string_view value);

// What the server does with a request once its header has been read.
struct HeadVerdict {
  enum class Action {
    kServe,   // read the body and hand the request to the handler
    kRefuse,  // answer `code` itself, then close
    kHangUp   // timeout, reset or end of stream: close without an answer
  };
  Action action = Action::kServe;
  int code = 0;             // kRefuse: 400, 414, 431, 501 or 505
  std::string_view detail;  // kRefuse: the text after the reason phrase; empty for none
};

// Judges the header that `parser` read into `m` with the outcome `ec`. On kServe `m.path` and
// `m.rawQuery` are set from the target.
HeadVerdict JudgeHead(const boost::system::error_code& ec, const RequestParser& parser, Message& m);

// Splits `m.target` into the escaped path and the raw query. Returns why the target is
// refused, or an empty text.
std::string_view SplitTarget(Message& m);

// Whether `ec` says the bytes are no HTTP request, as against a stream that ended early.
bool IsParseError(const boost::system::error_code& ec);

// A response the server gives on its own before closing (400, 408, 414, 431, 501, 505), framed
// into `out`.
// `detail` follows the reason phrase in the plain-text body unless it is empty.
void FrameRefusal(std::string& out, int code, std::string_view detail);

// The Connection field the server adds to a response.
enum class ConnHeader { kNone, kClose, kKeepAlive };

// Frames the status line and header fields of the handler's response into `out`, in one pass
// over a buffer sized for them. Returns whether the body goes out after them. A body that ends
// in a stream has no length: it is framed "Transfer-Encoding: chunked" when `chunked`, else
// without a length (the connection's close ends it; `conn` must then be kClose).
bool FrameResponse(std::string& out, const ResponseWriter& w, bool head, ConnHeader conn,
                   bool chunked = true);

// The response header a client that sent "Expect: 100-continue" waits for.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether the handler asked to close the connection with its own "Connection: close".
bool AsksToClose(const ResponseWriter& w);

// The Date field's value, formatted once a second per thread.
std::string_view HTTPDate();

// "Not Found" for 404; empty for a code without a reason phrase.
std::string_view ReasonPhrase(int code);

}  // namespace tarvex::platform::http::detail
