/*
 * Checks the framing on bytes in memory, without a connection. Tables of request texts go through
 * a new parser, PutHead and JudgeHead, and the verdict is compared with the expected refusal or
 * with the path and query left in the message. Other tests call the parser directly to watch its
 * flags and the body cap, or frame responses into a string and compare the whole text. The clock
 * would make such comparisons fail, so WithoutDate first replaces the server's Date value. Table
 * cases use their own message or writer, so none depends on the one before.
 */
#include "platform/http/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <regex>
#include <string>

namespace tarvex::platform::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using Action = HeadVerdict::Action;

// A read buffer holding `bytes`.
void Fill(boost::beast::flat_buffer& buffer, std::string_view bytes) {
  // `prepare` gives room behind the bytes already held and `commit` makes them readable, so a
  // second Fill adds to the first. The test with a start in pieces relies on that.
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(bytes.size()),
                                         boost::asio::const_buffer(bytes.data(), bytes.size())));
}

// Hands `bytes` to a parser as the session does after one read, and judges the head.
HeadVerdict Judge(std::string_view bytes, Message& m, int* version = nullptr) {
  // PutHead may replace the parser, hence the optional. What is read afterwards must come through
  // `*parser`, never through a reference taken before the call.
  std::optional<RequestParser> parser(std::in_place, m);
  boost::beast::flat_buffer buffer;
  Fill(buffer, bytes);
  // There is one call and no further read, so a case must hold all the bytes its verdict needs. A
  // header cut short would give no error here and be judged as if it were whole.
  const boost::system::error_code ec = PutHead(parser, m, buffer);
  if (version != nullptr) *version = parser->version;
  return JudgeHead(ec, *parser, m);
}

// `detail`, `path` and `query` are plain pointers, so the text behind them must outlive the table.
// `bytes` is a string because some cases are put together at run time.
struct HeadCase {
  const char* name;
  std::string bytes;
  Action action;
  int code;            // for kRefuse
  const char* detail;  // for kRefuse
  const char* path;    // for kServe
  const char* query;   // for kServe
};

// Covers the usual forms of a target and the common refusals. The cases for Host count fields, not
// spellings: "Host" and "host" together make two, and HTTP/1.0 may leave the field out but not
// repeat it.
TEST(WireTest, JudgesRequestHeads) {
  // The field's value alone is as long as the whole header may be, so the limit runs out inside
  // it. The request-line was read and its target is short, which makes the answer 431 and not 414.
  const std::string huge = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kMaxHeaderBytes, 'a');
  // Refused cases leave path and query empty and served ones leave code 0 and detail empty; the
  // loop does not compare those. Path and query are expected as sent, so "%2F" stays and the
  // broken escape in "?%zz" is no error.
  const HeadCase cases[] = {
      {"origin form", "GET /a/b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0, "", "/a/b",
       "x=1&y"},
      {"empty query", "GET /a? HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0, "", "/a", ""},
      {"escapes kept as sent", "GET /a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0, "",
       "/a%2Fb", ""},
      {"query escapes unchecked", "GET /a?%zz HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0, "",
       "/a", "%zz"},
      {"absolute form", "GET http://h:80/p?q HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0, "",
       "/p", "q"},
      {"absolute form, query only", "GET http://h?q HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0,
       "", "", "q"},
      {"absolute form, no path", "GET web+x.1://h HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0,
       "", "", ""},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", Action::kServe, 0, "", "/x", ""},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", Action::kServe, 0, "", "", ""},
      {"chunked in any case", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n",
       Action::kServe, 0, "", "/x", ""},
      {"no Host", "GET /x HTTP/1.1\r\n\r\n", Action::kRefuse, 400, "missing required Host header",
       "", ""},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Action::kRefuse, 400,
       "too many Host headers", "", ""},
      {"two Hosts in HTTP/1.0", "GET /x HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", Action::kRefuse,
       400, "too many Host headers", "", ""},
      {"* with GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "malformed request target", "", ""},
      {"no slash, no scheme", "GET h/x HTTP/1.1\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "malformed request target", "", ""},
      {"empty scheme", "GET ://h/x HTTP/1.1\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "malformed request target", "", ""},
      {"scheme starts with a digit", "GET 1http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", Action::kRefuse,
       400, "malformed request target", "", ""},
      {"scheme with a bad byte", "GET ht_tp://h/x HTTP/1.1\r\nHost: h\r\n\r\n", Action::kRefuse,
       400, "malformed request target", "", ""},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "invalid URL escape in path", "", ""},
      {"cut escape", "GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "invalid URL escape in path", "", ""},
      {"bad escape in absolute form", "GET http://h/%G0?q HTTP/1.1\r\nHost: h\r\n\r\n",
       Action::kRefuse, 400, "invalid URL escape in path", "", ""},
      {"chunked twice, in two fields",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       Action::kRefuse, 400, "invalid transfer encoding", "", ""},
      {"no HTTP", "BLAH\r\n\r\n", Action::kRefuse, 400, "malformed request", "", ""},
      {"bad field line", "GET / HTTP/1.1\r\nHost h\r\n\r\n", Action::kRefuse, 400,
       "malformed request", "", ""},
      {"header over 1 MiB", huge, Action::kRefuse, 431, "", "", ""},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    const HeadVerdict v = Judge(c.bytes, m);
    // The fields worth comparing depend on the action, so a wrong one ends the test here. The
    // casts make a failure print plain numbers.
    ASSERT_EQ(static_cast<int>(c.action), static_cast<int>(v.action));
    if (c.action == Action::kRefuse) {
      EXPECT_EQ(c.code, v.code);
      EXPECT_EQ(std::string_view(c.detail), v.detail);
    } else {
      EXPECT_EQ(c.path, m.path);
      EXPECT_EQ(c.query, m.rawQuery);
    }
  }
}

// The edges of HTTP/1.1 that clients and intermediaries run into: a target too long, codings
// whose length cannot be told, Host values that are no host, empty lines before a request-line,
// and versions other than 1.0 and 1.1.
TEST(WireTest, EdgesOfTheProtocol) {
  // One slash and 8191 letters make 8192 bytes, exactly kMaxTargetBytes. The next case adds one
  // letter to cross the limit.
  const std::string longest = "/" + std::string(kMaxTargetBytes - 1, 'a');
  // `rest` holds whole field lines with their own line ends; the last CRLF added here closes the
  // header. A case that passes its own `rest` must bring its Host field along.
  auto get = [](std::string_view target, std::string_view rest = "Host: h\r\n") {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(rest) + "\r\n";
  };
  // `codings` is one or more whole field lines. The zero-size chunk after the header makes the
  // request complete, though only the head is judged.
  auto post = [](std::string_view codings) {
    return "POST /x HTTP/1.1\r\nHost: h\r\n" + std::string(codings) + "\r\n0\r\n\r\n";
  };
  // Two cases reach 414 through the header limit by different ways. The endless request-line never
  // sets `requestLine`; the other has its request-line read, and the 8193 bytes of its target
  // decide. Among the codings, gzip alone is a 400 because the body has no known end, while gzip
  // before chunked is a 501 because the end is known but the coding is not supported. `longest` is
  // declared before the table since a case keeps a pointer into it.
  const HeadCase cases[] = {
      // Targets.
      {"target of the longest length", get(longest), Action::kServe, 0, "", longest.c_str(), ""},
      {"target one byte longer", get(longest + "a"), Action::kRefuse, 414, "", "", ""},
      {"query makes the target too long", get("/x?" + std::string(kMaxTargetBytes, 'q')),
       Action::kRefuse, 414, "", "", ""},
      {"request-line beyond the header limit", "GET /" + std::string(kMaxHeaderBytes + 10, 'a'),
       Action::kRefuse, 414, "", "", ""},
      {"long target, then fields beyond the header limit",
       get("/" + std::string(kMaxTargetBytes, 'a'), "X: " + std::string(kMaxHeaderBytes, 'b')),
       Action::kRefuse, 414, "", "", ""},
      // Transfer codings.
      {"gzip alone", post("Transfer-Encoding: gzip\r\n"), Action::kRefuse, 400,
       "invalid transfer encoding", "", ""},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n"), Action::kRefuse, 400,
       "invalid transfer encoding", "", ""},
      {"chunked not last, in two fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), Action::kRefuse, 400,
       "invalid transfer encoding", "", ""},
      {"identity", post("Transfer-Encoding: identity\r\n"), Action::kRefuse, 400,
       "invalid transfer encoding", "", ""},
      {"identity before chunked", post("Transfer-Encoding: identity, chunked\r\n"), Action::kRefuse,
       400, "invalid transfer encoding", "", ""},
      {"chunked twice in one field", post("Transfer-Encoding: chunked, chunked\r\n"),
       Action::kRefuse, 400, "invalid transfer encoding", "", ""},
      {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n"), Action::kRefuse, 501,
       "unsupported transfer encoding", "", ""},
      {"gzip before chunked, in two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), Action::kRefuse, 501,
       "unsupported transfer encoding", "", ""},
      {"empty list elements", post("Transfer-Encoding: , chunked ,\r\n"), Action::kServe, 0, "",
       "/x", ""},
      // Host values.
      {"Host with a space", get("/x", "Host: a b\r\n"), Action::kRefuse, 400,
       "malformed Host header", "", ""},
      {"folded Host", get("/x", "Host: a\r\n b\r\n"), Action::kRefuse, 400, "malformed Host header",
       "", ""},
      {"Host with user info", get("/x", "Host: u@h\r\n"), Action::kRefuse, 400,
       "malformed Host header", "", ""},
      {"Host with a port that is no number", get("/x", "Host: h:8o\r\n"), Action::kRefuse, 400,
       "malformed Host header", "", ""},
      {"Host with a cut escape", get("/x", "Host: h%2\r\n"), Action::kRefuse, 400,
       "malformed Host header", "", ""},
      {"Host, an unclosed IP literal", get("/x", "Host: [::1\r\n"), Action::kRefuse, 400,
       "malformed Host header", "", ""},
      {"Host with a port", get("/x", "Host: tarvex.example:8080\r\n"), Action::kServe, 0, "", "/x",
       ""},
      {"Host, an IP literal with a port", get("/x", "Host: [::1]:8080\r\n"), Action::kServe, 0, "",
       "/x", ""},
      {"Host with escapes and sub-delimiters", get("/x", "Host: a%41-b_c~d!$&'()*+,;=\r\n"),
       Action::kServe, 0, "", "/x", ""},
      {"empty Host", get("/x", "Host:\r\n"), Action::kServe, 0, "", "/x", ""},
      // Empty lines before the request-line.
      {"an empty line first", "\r\n" + get("/x"), Action::kServe, 0, "", "/x", ""},
      {"empty lines first, some bare", "\r\n\n\r\n" + get("/x"), Action::kServe, 0, "", "/x", ""},
      {"an empty line, then no request", "\r\nBLAH\r\n\r\n", Action::kRefuse, 400,
       "malformed request", "", ""},
      // Versions.
      {"HTTP/1.2", "GET /x HTTP/1.2\r\nHost: h\r\n\r\n", Action::kServe, 0, "", "/x", ""},
      {"HTTP/1.9 after an empty line", "\r\nGET /x HTTP/1.9\r\nHost: h\r\n\r\n", Action::kServe, 0,
       "", "/x", ""},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\nHost: h\r\n\r\n", Action::kRefuse, 505, "", "", ""},
      {"HTTP/0.9", "GET /x HTTP/0.9\r\n\r\n", Action::kRefuse, 505, "", "", ""},
      {"HTTP/3.1 before its line ends", "GET /x HTTP/3.1", Action::kRefuse, 505, "", "", ""},
      {"two-digit major", "GET /x HTTP/10.0\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "malformed request", "", ""},
      {"two-digit minor", "GET /x HTTP/1.10\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "malformed request", "", ""},
      {"lower-case name", "GET /x http/1.1\r\nHost: h\r\n\r\n", Action::kRefuse, 400,
       "malformed request", "", ""},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    // Zero is no version the parser reports, so a value that was never filled in cannot pass for
    // 11.
    int version = 0;
    const HeadVerdict v = Judge(c.bytes, m, &version);
    ASSERT_EQ(static_cast<int>(c.action), static_cast<int>(v.action));
    if (c.action == Action::kRefuse) {
      EXPECT_EQ(c.code, v.code);
      EXPECT_EQ(c.detail, v.detail);
    } else {
      EXPECT_EQ(c.path, m.path);
      EXPECT_EQ(c.query, m.rawQuery);
      // This holds for the whole table because its served cases are sent as HTTP/1.1 or above. A
      // served HTTP/1.0 case would report 10 and belongs in the other table.
      EXPECT_EQ(11, version);  // HTTP/1.x above 1.1 is served as HTTP/1.1
    }
  }
}

// A request whose start comes in pieces: a lone CR asks for more bytes, and the request-line
// that follows is read with the empty line dropped and its version rewritten in the buffer.
TEST(WireTest, PutHeadTakesAStartThatComesInPieces) {
  Message m;
  std::optional<RequestParser> parser(std::in_place, m);
  boost::beast::flat_buffer buffer;
  Fill(buffer, "\r");
  // The CR could be the first half of an empty line, so PutHead can neither drop it nor call it
  // malformed.
  EXPECT_EQ(bhttp::error::need_more, PutHead(parser, m, buffer));
  // The byte must still be there, or the line feed that comes next would stand alone.
  EXPECT_EQ(1u, buffer.size());
  // The buffer now starts with CRLF. PutHead takes three turns: it drops the empty line, rewrites
  // 1.4 as 1.1, and then lets a new parser take the header.
  Fill(buffer, "\nPOST /p HTTP/1.4\r\nHost: h\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_FALSE(PutHead(parser, m, buffer));
  // The comparisons below mean nothing unless the header was read to its end, so the test stops
  // here otherwise.
  ASSERT_TRUE(parser->is_header_done());
  EXPECT_EQ(11, parser->version);
  EXPECT_EQ("POST", m.method);
  EXPECT_EQ("/p", m.target);
  // PutHead takes the header and no more, so the two body bytes are still in the buffer for the
  // next read step.
  EXPECT_EQ("ab", std::string(static_cast<const char*>(buffer.data().data()), buffer.size()));

  // Only empty lines: nothing of a request yet, and nothing left.
  Message n;
  // The parser is bound to `n` before PutHead gets `n` as well: both must name the same message,
  // since PutHead builds its new parsers on the one passed to it.
  parser.emplace(n);
  // Removes the "ab" left from the first half, which would otherwise stand before the empty lines.
  buffer.clear();
  Fill(buffer, "\r\n\r\n");
  // No error together with an unfinished header tells the caller to read on; it is neither a
  // request nor a refusal.
  EXPECT_FALSE(PutHead(parser, n, buffer));
  EXPECT_EQ(0u, buffer.size());
  EXPECT_FALSE(parser->is_header_done());
}

TEST(WireTest, StreamsThatEndOrStallAreHungUpOn) {
  // The first two are HTTP errors of Beast that IsParseError excludes by name. The other three
  // come from other categories and are told apart by that alone.
  const boost::system::error_code outcomes[] = {
      bhttp::error::end_of_stream, bhttp::error::partial_message, boost::beast::error::timeout,
      boost::asio::error::connection_reset, boost::asio::error::operation_aborted};
  for (const auto& ec : outcomes) {
    SCOPED_TRACE(ec.message());
    Message m;
    // Nothing has been fed to this parser, so none of its flags is set and the verdict rests on
    // `ec` alone.
    RequestParser parser(m);
    EXPECT_EQ(static_cast<int>(Action::kHangUp), static_cast<int>(JudgeHead(ec, parser, m).action));
  }
}

TEST(WireTest, ParserReadsTheMessageAndItsFlags) {
  Message m;
  // Stands for what an earlier request left in a message that is used again. The constructor has
  // to clear both values, or the body would be appended to the old text.
  m.body = "left over";
  m.bodyTruncated = true;
  RequestParser parser(m);
  const std::string bytes =
      "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc";
  boost::system::error_code ec;
  // The first `put` stops after the header even though the body is in the same bytes.
  std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The rest is given from where the first call stopped. Skipping by `used` matters, as the parser
  // keeps no copy of what it has not taken.
  used += parser.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(bytes.size(), used);
  EXPECT_EQ("POST", m.method);
  EXPECT_EQ("/p", m.target);
  EXPECT_EQ("abc", m.body);
  EXPECT_FALSE(m.bodyTruncated);
  // The value was sent as "100-Continue", so this also shows that the comparison ignores case.
  EXPECT_TRUE(parser.expectContinue);
  EXPECT_EQ(11, parser.version);
  EXPECT_EQ(1, parser.hosts);
  // The lookup uses another case than the field was sent with, while the value comes back with its
  // spelling unchanged.
  EXPECT_EQ("100-Continue", m.header.Get("expect").value_or(""));
}

TEST(WireTest, BodyAnnouncedBeyondTheCapIsCutAtTheCap) {
  Message m;
  RequestParser parser(m);
  // The announced length is 10 bytes above the cap, which sets `bodyTruncated` as soon as the
  // header is read.
  const std::string head =
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBodyCap + 10) +
      "\r\n\r\n";
  const std::string body(kBodyCap + 10, 'x');
  boost::system::error_code ec;
  // A length that is too large is no error by itself; reading goes on so that the first part of
  // the body is kept.
  parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  // All the bytes come in one piece larger than the room, so `append` keeps the first kBodyCap of
  // them, drops 10 and reports the limit.
  parser.put(boost::asio::const_buffer(body.data(), body.size()), ec);
  EXPECT_EQ(bhttp::error::body_limit, ec);
  EXPECT_EQ(kBodyCap, m.body.size());
  EXPECT_TRUE(m.bodyTruncated);
}

// The framed text with the server's own Date value replaced by "D".
std::string WithoutDate(const std::string& framed) {
  // The pattern cannot run past its own line, because it stops at a CR. It wants a capital D in
  // the name, so a handler's "date" field is left as it is.
  return std::regex_replace(framed, std::regex("Date: [A-Z][a-z]{2}, [^\r]* GMT\r\n"),
                            "Date: D\r\n");
}

TEST(WireTest, FramesRefusals) {
  std::string out;
  // The expected length of 39 is the body's: 15 for "400 Bad Request", 2 for the colon and blank,
  // 21 for the detail and 1 for the line feed.
  FrameRefusal(out, 400, "too many Host headers");
  EXPECT_EQ(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\nContent-Length: 39\r\nDate: D\r\n\r\n400 Bad Request: too many Host headers\n",
      WithoutDate(out));
  // The same string is used again, so the comparison would fail if the first refusal were not
  // cleared. With no detail there is no colon either, which gives 35 characters and a line feed.
  FrameRefusal(out, 431, "");
  EXPECT_EQ(
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\nContent-Length: 36\r\nDate: D\r\n\r\n431 Request "
      "Header Fields Too Large\n",
      WithoutDate(out));
}

// `framed` ends with the blank line even where `withBody` is true: FrameResponse writes no body
// and only returns whether one is to follow.
struct FrameCase {
  const char* name;
  int status;  // 0: the handler wrote no status
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool head;
  ConnHeader conn;
  std::string framed;  // with the Date value as "D"
  bool withBody;
};

TEST(WireTest, FramesHandlersResponses) {
  // Whole texts are compared, so the order is fixed too: the handler's fields, Connection,
  // Content-Length, Date. For HEAD the length is given without a body, and left out when nothing
  // was written. A 204 or 304 has neither length nor body although "x" was written. In the line
  // break case three bytes, CR, LF and LF, become three blanks, so the value keeps its length and
  // "X-B" starts no field.
  const FrameCase cases[] = {
      {"plain",
       0,
       {},
       "hi",
       false,
       ConnHeader::kNone,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\n\r\n",
       true},
      {"empty body",
       404,
       {},
       "",
       false,
       ConnHeader::kNone,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nDate: D\r\n\r\n",
       false},
      {"HEAD tells the length",
       0,
       {},
       "hi",
       true,
       ConnHeader::kNone,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\n\r\n",
       false},
      {"HEAD of nothing tells none",
       0,
       {},
       "",
       true,
       ConnHeader::kNone,
       "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n",
       false},
      {"204 carries no body",
       204,
       {},
       "x",
       false,
       ConnHeader::kNone,
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n",
       false},
      {"304 carries no body",
       304,
       {},
       "x",
       false,
       ConnHeader::kNone,
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n",
       false},
      {"close",
       201,
       {{"Content-Type", "application/json"}},
       "{}",
       false,
       ConnHeader::kClose,
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nConnection: "
       "close\r\nContent-Length: 2\r\nDate: D\r\n\r\n",
       true},
      {"keep-alive",
       0,
       {},
       "a",
       false,
       ConnHeader::kKeepAlive,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\nDate: D\r\n\r\n",
       true},
      {"framing fields and bad names dropped",
       0,
       {{"content-length", "9"},
        {"CONNECTION", "close"},
        {"Transfer-Encoding", "chunked"},
        {"Bad Name", "v"},
        {"", "v"},
        {"X-Ok", "v"}},
       "a",
       false,
       ConnHeader::kNone,
       "HTTP/1.1 200 OK\r\nX-Ok: v\r\nContent-Length: 1\r\nDate: D\r\n\r\n",
       true},
      {"line breaks in values become spaces",
       0,
       {{"X-A", "a\r\nX-B: b\n"}},
       "",
       false,
       ConnHeader::kNone,
       "HTTP/1.1 200 OK\r\nX-A: a  X-B: b \r\nContent-Length: 0\r\nDate: D\r\n\r\n",
       false},
      {"unknown status has no reason",
       799,
       {},
       "",
       false,
       ConnHeader::kNone,
       "HTTP/1.1 799 \r\nContent-Length: 0\r\nDate: D\r\n\r\n",
       false},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    for (const auto& [name, value] : c.fields) w.header().Add(name, value);
    // A status of 0 skips the call, so those cases show that a handler that sets no status answers
    // 200.
    if (c.status != 0) w.WriteHeader(c.status);
    if (!c.body.empty()) w.Write(c.body);
    // The string starts with other text to show that framing replaces what it is given and does
    // not append.
    std::string out = "stale bytes";
    EXPECT_EQ(c.withBody, FrameResponse(out, w, c.head, c.conn));
    EXPECT_EQ(c.framed, WithoutDate(out));
  }
}

TEST(WireTest, HandlersDateReplacesTheServers) {
  ResponseWriter w;
  // The name is in lower case on purpose: it must still count as the Date field, and it goes out
  // as the handler spelled it. With no date from the clock in the text, it can be compared without
  // WithoutDate.
  w.header().Set("date", "Sat, 01 Jan 2000 00:00:00 GMT");
  std::string out;
  FrameResponse(out, w, false, ConnHeader::kNone);
  EXPECT_EQ("HTTP/1.1 200 OK\r\ndate: Sat, 01 Jan 2000 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
            out);
}

TEST(WireTest, DateIsAnIMFFixdate) {
  // Copied into a string because HTTPDate returns a view of a buffer it uses again.
  const std::string date(HTTPDate());
  // Only the shape is checked, not the time itself, so the test does not depend on the clock. The
  // seconds may start with 6 to allow for a leap second.
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << date;
}

TEST(WireTest, ReasonPhrasesAndCloseRequests) {
  EXPECT_EQ("Not Found", ReasonPhrase(404));
  EXPECT_EQ("Request Header Fields Too Large", ReasonPhrase(431));
  // A code Beast does not know must give an empty text, not Beast's own placeholder, which would
  // end up in the status line.
  EXPECT_EQ("", ReasonPhrase(799));
  // Blanks around the word and its case do not matter, but "close, x" is no match because the
  // value is compared as a whole and not read as a list.
  const std::pair<const char*, bool> fields[] = {
      {"close", true}, {" Close\t", true}, {"keep-alive", false}, {"close, x", false}};
  for (const auto& [value, closes] : fields) {
    SCOPED_TRACE(value);
    ResponseWriter w;
    w.header().Set("Connection", value);
    EXPECT_EQ(closes, AsksToClose(w));
  }
  // A writer without a Connection field has made no wish, so the answer is no.
  EXPECT_FALSE(AsksToClose(ResponseWriter()));
}

}  // namespace
}  // namespace tarvex::platform::http::detail
