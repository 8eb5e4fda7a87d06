// HTTP/1.1 framing: the request parser, the judging of a request head, and the framing of
// responses. See wire.h.
#include "platform/http/wire.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/base/text.h"

namespace tarvex::platform::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Only spaces and tabs go, the blanks a field value may have around it. A text of nothing but
// blanks ends as an empty view, and the result points into the caller's bytes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validFieldName(std::string_view s) {
  // The empty test is needed because `all_of` is true for an empty range, which would let a field
  // with no name through.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsHTTPTokenChar);
}

// Copies `text` to `p` and returns the end; short texts stay inline.
inline char* put(char* p, std::string_view text) {
  // There is no bounds check here: FrameResponse adds up the room beforehand, so a text written
  // with `put` must be counted there.
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The decimal digits of `v` at `p`; returns the end.
inline char* putNumber(char* p, std::uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

}  // namespace

// The clears matter because `m` may still hold an earlier request. Method and target are not reset
// here, so they mean something only once `requestLine` is true.
RequestParser::RequestParser(Message& m) : msg(m) {
  header_limit(kMaxHeaderBytes);
  // With a limit set, Beast would refuse a longer Content-Length outright and the first kBodyCap
  // bytes would never be kept.
  body_limit(boost::none);  // the cap is applied while appending, see `append`
  msg.header.clear();
  msg.body.clear();
  msg.bodyTruncated = false;
}

// The views point into the read buffer, whose bytes are consumed after the call, so the texts are
// copied.
void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int v,
                                    error_code&) {
  msg.method.assign(method.data(), method.size());
  msg.target.assign(target.data(), target.size());
  // Beast gives the version as major times ten plus minor: 10 for HTTP/1.0 and 11 for HTTP/1.1,
  // the form JudgeHead compares.
  version = v;
  requestLine = true;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;  // never called for a request parser
}

// Fields that would refuse the request set flags here instead of `ec`, so that on_header_impl and
// JudgeHead can choose the answer once all fields are known.
void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value,
                                  error_code&) {
  const std::string_view v(value.data(), value.size());
  msg.header.Add(std::string_view(name.data(), name.size()), v);
  switch (f) {
    case bhttp::field::host:
      ++hosts;
      if (!ValidHost(v)) badHost = true;
      break;
    case bhttp::field::transfer_encoding:
      addCodings(v);
      break;
    case bhttp::field::expect:
      // The whole value must match; a list that merely contains 100-continue leaves the flag
      // unset.
      if (EqualFoldASCII(trim(v), "100-continue")) expectContinue = true;
      break;
    default:
      break;
  }
}

// One Transfer-Encoding field's list of codings, in the order applied; several fields make one
// list. Empty elements are skipped, as lists allow; a coding's parameters do not change its name.
void RequestParser::addCodings(std::string_view list) {
  // `chunked` and `sawChunked` are members so that the list carries on from one field to the next.
  // For "gzip, chunked" the first turn sets `unsupportedCoding` and the second leaves `chunked`
  // true.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view coding = list.substr(0, comma);
    // Without the npos case, `comma + 1` would wrap to 0, `substr` would return the same list
    // again and the loop would not end.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    coding = trim(coding.substr(0, coding.find(';')));
    if (coding.empty()) continue;
    if (chunked) invalidCoding = true;  // a coding after chunked
    // This is assigned anew for each coding, so after the last one it tells whether chunked came
    // last.
    chunked = EqualFoldASCII(coding, "chunked");
    if (chunked) {
      if (sawChunked) invalidCoding = true;
      sawChunked = true;
    } else if (EqualFoldASCII(coding, "identity")) {
      invalidCoding = true;
    } else {
      unsupportedCoding = true;
    }
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  // A lone "gzip" arrives here as unsupported with `chunked` false. No final chunked means no
  // known body length, so it turns from a 501 into a 400.
  if ((unsupportedCoding || invalidCoding) && !chunked) invalidCoding = true;
  // JudgeHead looks at `unsupportedCoding` first, so it must be cleared for the 400 to win when
  // both flags are set.
  if (invalidCoding) unsupportedCoding = false;
  if (unsupportedCoding || invalidCoding) ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (!length) return;
  // The flag is set before any body byte is read, and on_body_impl relies on it. The reservation
  // stays at kBodyCap however large the announced length is, and the cast below is reached only
  // for lengths within the cap.
  if (*length > kBodyCap) {
    msg.bodyTruncated = true;
    msg.body.reserve(kBodyCap);
  } else {
    msg.body.reserve(static_cast<std::size_t>(*length));
  }
}

// `append` fails only when a piece is larger than the room left. Pieces that fill the cap exactly
// raise no error there, so the extra test stops the reading without waiting for another byte.
std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  append(body, ec);
  // A body announced beyond the cap is cut as soon as the cap is full.
  if (!ec && msg.bodyTruncated && msg.body.size() == kBodyCap) ec = bhttp::error::body_limit;
  return body.size();
}

// A chunked body announces no total, so it counts as truncated only when a byte beyond the cap
// really comes; one of exactly kBodyCap bytes is whole.
std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  append(body, ec);
  return body.size();
}

void RequestParser::append(string_view bytes, error_code& ec) {
  // This cannot wrap: the constructor empties the body and no append takes it past kBodyCap. With
  // 5 bytes of room and a piece of 8, 5 are kept and the call fails with body_limit.
  const std::size_t room = kBodyCap - msg.body.size();
  if (bytes.size() > room) {
    msg.body.append(bytes.data(), room);
    msg.bodyTruncated = true;
    ec = bhttp::error::body_limit;
    return;
  }
  msg.body.append(bytes.data(), bytes.size());
}

bool IsParseError(const error_code& ec) {
  // Beast's HTTP errors share one category, so any of them would do to fetch it. Timeouts and
  // resets belong to other categories and fail the comparison below.
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}

// The order of the tests decides which answer a request with several faults gets. Errors come
// first, since after one `m` may be only partly filled. The details are views of string literals,
// so the verdict may outlive `m`.
HeadVerdict JudgeHead(const error_code& ec, const RequestParser& parser, Message& m) {
  using Action = HeadVerdict::Action;
  if (ec) {
    // `requestLine` is tested before the size because until it is true `m.target` may be that of
    // an earlier request.
    if (ec == bhttp::error::header_limit) {
      // The limit ran out in the request-line itself, or after a target too long for it.
      if (!parser.requestLine || m.target.size() > kMaxTargetBytes)
        return {Action::kRefuse, 414, {}};
      return {Action::kRefuse, 431, {}};
    }
    // PutHead reports this with bad_version, which IsParseError would turn into a 400 if it were
    // asked first.
    if (parser.unsupportedVersion) return {Action::kRefuse, 505, {}};
    // on_header_impl gives both kinds of bad coding the same error code, so only the flag tells
    // the 501 from the 400 below.
    if (parser.unsupportedCoding) return {Action::kRefuse, 501, "unsupported transfer encoding"};
    // Also the parser's own refusal of a coding after chunked.
    if (ec == bhttp::error::bad_transfer_encoding)
      return {Action::kRefuse, 400, "invalid transfer encoding"};
    if (IsParseError(ec)) return {Action::kRefuse, 400, "malformed request"};
    return {Action::kHangUp, 0, {}};
  }
  // The header limit is far above the target limit, so a long target can parse without error: 8192
  // bytes pass, 8193 get 414.
  if (m.target.size() > kMaxTargetBytes) return {Action::kRefuse, 414, {}};
  if (parser.version >= 11 && parser.hosts == 0)
    return {Action::kRefuse, 400, "missing required Host header"};
  if (parser.hosts > 1) return {Action::kRefuse, 400, "too many Host headers"};
  if (parser.badHost) return {Action::kRefuse, 400, "malformed Host header"};
  // SplitTarget would refuse "*" as having neither slash nor scheme. Path and query are cleared
  // since they may hold an earlier request's values.
  if (m.target == "*") {
    m.path.clear();
    m.rawQuery.clear();
    if (m.method != "OPTIONS") return {Action::kRefuse, 400, "malformed request target"};
    return {};
  }
  if (const std::string_view why = SplitTarget(m); !why.empty()) return {Action::kRefuse, 400, why};
  return {};
}

// A CR without its LF is not counted: "\r\n\nGET" gives 3, "\r" gives 0. At the end of the bytes
// `substr` yields an empty view, which ends the loop.
std::size_t EmptyLinesAtStart(std::string_view bytes) {
  std::size_t n = 0;
  for (;;) {
    if (bytes.substr(n).starts_with("\r\n")) {
      n += 2;
    } else if (bytes.substr(n).starts_with("\n")) {
      n += 1;
    } else {
      return n;
    }
  }
}

namespace {

// What the start of a request that the parser refused at once needs.
enum class HeadStart {
  kAsSent,              // nothing: it is malformed as it stands
  kRewritten,           // its version now reads HTTP/1.1
  kNeedMore,            // it is no more than a CR so far
  kUnsupportedVersion,  // its major version is not 1
};

// Looks at the version of the request-line at the start of `bytes` (or at what has come of it):
// "HTTP/" DIGIT "." DIGIT after the line's last space.
HeadStart repairVersion(char* bytes, std::size_t size) {
  const std::string_view all(bytes, size);
  if (all == "\r") return HeadStart::kNeedMore;
  std::size_t end = all.find('\n');
  // With no line feed yet, what has come is judged as the line, so "GET /x HTTP/3.1" is recognised
  // before its line ends.
  if (end == std::string_view::npos) end = size;
  if (end > 0 && end < size && bytes[end - 1] == '\r') --end;
  const std::string_view line = all.substr(0, end);
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return HeadStart::kAsSent;
  const std::string_view version = line.substr(space + 1);
  // The size is tested first so that the indexes 5 to 7 exist. "HTTP/10.0" has nine characters and
  // so counts as malformed, not as another version.
  if (version.size() != 8 || !version.starts_with("HTTP/") || !IsASCIIDigit(version[5]) ||
      version[6] != '.' || !IsASCIIDigit(version[7]))
    return HeadStart::kAsSent;
  if (version[5] != '1') return HeadStart::kUnsupportedVersion;
  // This also ends PutHead's loop: after a rewrite the digit is 1, so a second refusal comes out
  // here instead of being retried.
  if (version[7] <= '1') return HeadStart::kAsSent;  // 1.0 and 1.1 were refused for another cause
  // In "GET /x HTTP/1.2" the last space is at 6, so the digit changed is at 14.
  bytes[space + 1 + 7] = '1';
  return HeadStart::kRewritten;
}

}  // namespace

error_code PutHead(std::optional<RequestParser>& parser, Message& m, beast::flat_buffer& buffer) {
  // A turn that does not return has either dropped at least one byte or rewritten the version, so
  // the loop ends.
  for (;;) {
    error_code ec;
    // The parser stops after the header, so body bytes that came with it stay in the buffer for
    // the caller.
    buffer.consume(parser->put(buffer.data(), ec));
    if (ec == bhttp::error::need_more) return {};
    if (ec != bhttp::error::bad_method && ec != bhttp::error::bad_version) return ec;
    // The request-line was refused at once, so the buffer starts with it.
    auto* bytes = static_cast<char*>(buffer.data().data());
    const std::size_t empty = EmptyLinesAtStart({bytes, buffer.size()});
    if (empty > 0) {
      // `bytes` must not be used after this; the next turn fetches the pointer again. The parser
      // that failed is replaced, not fed further.
      buffer.consume(empty);
      parser.emplace(m);
      if (buffer.size() == 0) return {};
      continue;
    }
    switch (repairVersion(bytes, buffer.size())) {
      case HeadStart::kAsSent:
        return ec;
      case HeadStart::kNeedMore:
        parser.emplace(m);
        // Nothing was consumed, so the CR stays to be joined by the next byte read. Here need_more
        // does reach the caller, unlike above, where the parser had simply not finished.
        return bhttp::error::need_more;
      case HeadStart::kUnsupportedVersion:
        // The flag goes on the parser that failed, which is kept: a new one would lose it before
        // JudgeHead reads it.
        parser->unsupportedVersion = true;
        return bhttp::error::bad_version;
      case HeadStart::kRewritten:
        parser.emplace(m);
        continue;
    }
  }
}

bool ValidHost(std::string_view v) {
  auto unreservedOrSubDelim = [](char c) {
    if (IsASCIIAlpha(c) || IsASCIIDigit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  // `i` ends just past the host in both branches; what follows must be nothing or a port. An empty
  // value falls through to the first return.
  std::size_t i = 0;
  if (!v.empty() && v[0] == '[') {
    const std::size_t close = v.find(']');
    // `close == 1` is "[]", a literal with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    for (i = 1; i < close; ++i)
      if (!unreservedOrSubDelim(v[i]) && v[i] != ':') return false;
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      if (v[i] == '%') {
        // In "h%2" the percent sign is at 1 and the size is 3, so the second digit is lacking and
        // the value is refused.
        if (i + 2 >= v.size() || HexValue(v[i + 1]) < 0 || HexValue(v[i + 2]) < 0) return false;
        i += 2;
      } else if (!unreservedOrSubDelim(v[i])) {
        return false;
      }
    }
  }
  if (i == v.size()) return true;
  // Only a bracketed literal can fail here, as in "[::1]x"; the loop for names stops at a colon or
  // the end. A colon with no digits after it passes, since `all_of` accepts an empty range.
  if (v[i] != ':') return false;
  return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end(), IsASCIIDigit);
}

std::string_view SplitTarget(Message& m) {
  std::string_view rest = m.target;
  if (rest.empty()) return "malformed request target";
  if (rest[0] != '/') {
    // absolute form: scheme "://" authority [path] ["?" query]
    const std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return "malformed request target";
    for (std::size_t i = 0; i < sep; ++i) {
      const char c = rest[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && (i == 0 || !other)) return "malformed request target";
    }
    rest.remove_prefix(sep + 3);
    const std::size_t start = rest.find_first_of("/?");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  }
  const std::size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  // Escapes are checked but not decoded, and only in the path. On failure `m.path` and
  // `m.rawQuery` keep their earlier values.
  if (!ValidPercentEscapes(path)) return "invalid URL escape in path";
  m.path.assign(path);
  if (q == std::string_view::npos) {
    m.rawQuery.clear();
  } else {
    m.rawQuery.assign(rest.substr(q + 1));
  }
  return {};
}

void FrameRefusal(std::string& out, int code, std::string_view detail) {
  // The body is built first because its size goes into the header.
  std::string body;
  body.append(std::to_string(code)).append(" ").append(ReasonPhrase(code));
  if (!detail.empty()) body.append(": ").append(detail);
  body.push_back('\n');
  out.clear();
  out.append("HTTP/1.1 ");
  AppendDecimal(out, static_cast<std::uint64_t>(code));
  out.push_back(' ');
  out.append(ReasonPhrase(code));
  out.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  AppendDecimal(out, body.size());
  out.append("\r\nDate: ").append(HTTPDate()).append("\r\n\r\n").append(body);
}

bool FrameResponse(std::string& out, const ResponseWriter& w, bool head, ConnHeader conn,
                   bool chunked) {
  static constexpr std::string_view kClose = "Connection: close\r\n";
  static constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
  const int code = w.statusCode();
  const std::string_view reason = ReasonPhrase(code);
  const std::string_view date = HTTPDate();
  const auto& fields = w.headers().all();
  // An upper bound, term by term: version, status digits, space, reason, line end, the longer
  // Connection line, Content-Length with its digits, Date and the blank line. "Transfer-Encoding:
  // chunked" takes 28 bytes and replaces Content-Length, which has 38. Any new line written below
  // needs its room here.
  std::size_t most =
      9 + 20 + 1 + reason.size() + 2 + kKeepAlive.size() + 16 + 20 + 2 + 6 + date.size() + 2 + 2;
  // Fields dropped later are counted too, which only makes the bound larger.
  for (const auto& [name, value] : fields) most += name.size() + 2 + value.size() + 2;

  const bool bodyAllowed = !(code / 100 == 1 || code == 204 || code == 304);
  const std::size_t length = w.bodySize();
  const bool streamed = w.bodyStream() != nullptr;
  out.clear();
  // The callback writes straight into the string's storage, and the length it returns becomes the
  // string's size.
  out.resize_and_overwrite(most, [&](char* begin, std::size_t) {
    char* p = put(begin, "HTTP/1.1 ");
    p = putNumber(p, static_cast<std::uint64_t>(code));
    *p++ = ' ';
    p = put(p, reason);
    p = put(p, "\r\n");
    bool hasDate = false;
    for (const auto& [name, value] : fields) {
      // The server sets the framing fields itself; names that are no tokens cannot be sent.
      if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Connection") ||
          EqualFoldASCII(name, "Transfer-Encoding") || !validFieldName(name))
        continue;
      if (EqualFoldASCII(name, "Date")) hasDate = true;
      p = put(p, name);
      p = put(p, ": ");
      // Only the copy is changed, byte for byte, so the handler's value stays as it was and the
      // size bound holds.
      char* at = p;
      p = put(p, value);
      // A line break in a value would start a field of the handler's making.
      for (; at != p; ++at)
        if (*at == '\r' || *at == '\n') *at = ' ';
      p = put(p, "\r\n");
    }
    if (conn == ConnHeader::kClose) p = put(p, kClose);
    if (conn == ConnHeader::kKeepAlive) p = put(p, kKeepAlive);
    // A HEAD answer tells the length a GET would get; a handler that wrote nothing told none.
    if (bodyAllowed && streamed) {
      if (chunked) p = put(p, "Transfer-Encoding: chunked\r\n");
    } else if (bodyAllowed && !(head && length == 0)) {
      p = put(p, "Content-Length: ");
      p = putNumber(p, length);
      p = put(p, "\r\n");
    }
    if (!hasDate) {
      p = put(p, "Date: ");
      p = put(p, date);
      p = put(p, "\r\n");
    }
    p = put(p, "\r\n");
    return static_cast<std::size_t>(p - begin);
  });
  return bodyAllowed && !head && (length > 0 || streamed);
}

// FrameResponse drops the handler's own Connection field, so the wish has to be read here and
// passed on as `conn`. Only the single word counts, not a list containing it.
bool AsksToClose(const ResponseWriter& w) {
  const auto c = w.headers().Get("Connection");
  return c && EqualFoldASCII(trim(*c), "close");
}

// The view is of a buffer owned by the thread and is overwritten by a later call on it in another
// second, so copy it to keep it.
std::string_view HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedAt = -1;
  thread_local char text[32];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The tables follow tm's counting, Sunday and January being 0. The result has 29 characters
    // and fits `text` with its terminator.
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedAt = now;
  }
  return {text, len};
}

std::string_view ReasonPhrase(int code) {
  const beast::string_view r = bhttp::obsolete_reason(bhttp::int_to_status(code));
  if (r == "<unknown-status>") return "";  // not a null view: it is copied with memcpy
  return {r.data(), r.size()};
}

}  // namespace tarvex::platform::http::detail
