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

// Feeds `bytes` to a parser as one read would and judges the head.
HeadVerdict Judge(std::string_view bytes, Message& m) {
  RequestParser parser(m);
  boost::system::error_code ec;
  parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  return JudgeHead(ec, parser, m);
}

struct HeadCase {
  const char* name;
  std::string bytes;
  Action action;
  int code;            // for kRefuse
  const char* detail;  // for kRefuse
  const char* path;    // for kServe
  const char* query;   // for kServe
};

TEST(WireTest, JudgesRequestHeads) {
  const std::string huge = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(kMaxHeaderBytes, 'a');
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
      {"gzip coding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       Action::kRefuse, 501, "unsupported transfer encoding", "", ""},
      {"chunked twice is refused by the parser",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       Action::kRefuse, 400, "malformed request", "", ""},
      {"no HTTP", "BLAH\r\n\r\n", Action::kRefuse, 400, "malformed request", "", ""},
      {"bad field line", "GET / HTTP/1.1\r\nHost h\r\n\r\n", Action::kRefuse, 400,
       "malformed request", "", ""},
      {"header over 1 MiB", huge, Action::kRefuse, 431, "", "", ""},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    const HeadVerdict v = Judge(c.bytes, m);
    ASSERT_EQ(static_cast<int>(c.action), static_cast<int>(v.action));
    if (c.action == Action::kRefuse) {
      EXPECT_EQ(c.code, v.code);
      EXPECT_EQ(c.detail, v.detail);
    } else {
      EXPECT_EQ(c.path, m.path);
      EXPECT_EQ(c.query, m.rawQuery);
    }
  }
}

TEST(WireTest, StreamsThatEndOrStallAreHungUpOn) {
  const boost::system::error_code outcomes[] = {
      bhttp::error::end_of_stream, bhttp::error::partial_message, boost::beast::error::timeout,
      boost::asio::error::connection_reset, boost::asio::error::operation_aborted};
  for (const auto& ec : outcomes) {
    SCOPED_TRACE(ec.message());
    Message m;
    RequestParser parser(m);
    EXPECT_EQ(static_cast<int>(Action::kHangUp), static_cast<int>(JudgeHead(ec, parser, m).action));
  }
}

TEST(WireTest, ParserReadsTheMessageAndItsFlags) {
  Message m;
  m.body = "left over";
  m.bodyTruncated = true;
  RequestParser parser(m);
  const std::string bytes =
      "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc";
  boost::system::error_code ec;
  std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  used += parser.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(bytes.size(), used);
  EXPECT_EQ("POST", m.method);
  EXPECT_EQ("/p", m.target);
  EXPECT_EQ("abc", m.body);
  EXPECT_FALSE(m.bodyTruncated);
  EXPECT_TRUE(parser.expectContinue);
  EXPECT_EQ(11, parser.version);
  EXPECT_EQ(1, parser.hosts);
  EXPECT_EQ("100-Continue", m.header.Get("expect").value_or(""));
}

TEST(WireTest, BodyAnnouncedBeyondTheCapIsCutAtTheCap) {
  Message m;
  RequestParser parser(m);
  const std::string head =
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBodyCap + 10) +
      "\r\n\r\n";
  const std::string body(kBodyCap + 10, 'x');
  boost::system::error_code ec;
  parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  ASSERT_FALSE(ec) << ec.message();
  parser.put(boost::asio::const_buffer(body.data(), body.size()), ec);
  EXPECT_EQ(bhttp::error::body_limit, ec);
  EXPECT_EQ(kBodyCap, m.body.size());
  EXPECT_TRUE(m.bodyTruncated);
}

// The framed text with the server's own Date value replaced by "D".
std::string WithoutDate(const std::string& framed) {
  return std::regex_replace(framed, std::regex("Date: [A-Z][a-z]{2}, [^\r]* GMT\r\n"),
                            "Date: D\r\n");
}

TEST(WireTest, FramesRefusals) {
  std::string out;
  FrameRefusal(out, 400, "too many Host headers");
  EXPECT_EQ(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\nContent-Length: 39\r\nDate: D\r\n\r\n400 Bad Request: too many Host headers\n",
      WithoutDate(out));
  FrameRefusal(out, 431, "");
  EXPECT_EQ(
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\nContent-Length: 36\r\nDate: D\r\n\r\n431 Request "
      "Header Fields Too Large\n",
      WithoutDate(out));
}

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
    if (c.status != 0) w.WriteHeader(c.status);
    if (!c.body.empty()) w.Write(c.body);
    std::string out = "stale bytes";
    EXPECT_EQ(c.withBody, FrameResponse(out, w, c.head, c.conn));
    EXPECT_EQ(c.framed, WithoutDate(out));
  }
}

TEST(WireTest, HandlersDateReplacesTheServers) {
  ResponseWriter w;
  w.header().Set("date", "Sat, 01 Jan 2000 00:00:00 GMT");
  std::string out;
  FrameResponse(out, w, false, ConnHeader::kNone);
  EXPECT_EQ("HTTP/1.1 200 OK\r\ndate: Sat, 01 Jan 2000 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
            out);
}

TEST(WireTest, DateIsAnIMFFixdate) {
  const std::string date(HTTPDate());
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << date;
}

TEST(WireTest, ReasonPhrasesAndCloseRequests) {
  EXPECT_EQ("Not Found", ReasonPhrase(404));
  EXPECT_EQ("Request Header Fields Too Large", ReasonPhrase(431));
  EXPECT_EQ("", ReasonPhrase(799));
  const std::pair<const char*, bool> fields[] = {
      {"close", true}, {" Close\t", true}, {"keep-alive", false}, {"close, x", false}};
  for (const auto& [value, closes] : fields) {
    SCOPED_TRACE(value);
    ResponseWriter w;
    w.header().Set("Connection", value);
    EXPECT_EQ(closes, AsksToClose(w));
  }
  EXPECT_FALSE(AsksToClose(ResponseWriter()));
}

}  // namespace
}  // namespace tarvex::platform::http::detail
