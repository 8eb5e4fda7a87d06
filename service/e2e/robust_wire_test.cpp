// The edges of HTTP/1.1 that real clients and intermediaries run into, sent to the binary over
// raw sockets: each answered as the README's table of the server's own answers says, and the
// connection closed after a refusal.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

// The body pattern that docs/openapi.json gives the server's own answer with `status`; empty
// when the document has none.
std::string DocumentedPattern(int status) {
  // Maps a status to its component name under components/responses. A status missing here yields
  // an empty pattern, so a new refusal status needs an entry before its case can pass.
  static const std::map<int, std::string> names = {{400, "ServerBadRequest"},
                                                   {414, "URITooLong"},
                                                   {431, "HeaderFieldsTooLarge"},
                                                   {501, "TransferCodingNotImplemented"},
                                                   {505, "HTTPVersionNotSupported"}};
  // If the file cannot be opened, text stays empty, the parse sets ec and the result is an empty
  // string: the caller's check fails instead of an exception ending the test.
  std::ifstream in(TARVEX_SOURCE_DIR "/docs/openapi.json");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text.str(), ec);
  if (ec || !names.contains(status)) return {};
  // In a JSON Pointer the slash of text/plain is written ~1; a plain slash would be read as a step
  // into a member named text.
  const auto* pattern = doc.find_pointer("/components/responses/" + names.at(status) +
                                             "/content/text~1plain; charset=utf-8/schema/pattern",
                                         ec);
  return ec || pattern == nullptr || !pattern->is_string() ? std::string()
                                                           : std::string(pattern->as_string());
}

class WireEdgesTest : public TarvexTest {};

TEST_F(WireEdgesTest, RefusalsOfTheServerItself) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // 8192 letters and the nine characters of "?country=" make 8201 bytes, so the target exceeds 8
  // KiB (8192) whatever the length of the path.
  const std::string target = std::string(kRatesPath) + "?country=" + std::string(8 << 10, 'D');
  // The order of codings decides the status: with "chunked, gzip" the end of the body cannot be
  // told, which is a 400, while "gzip, chunked" is framed properly but names a coding that is not
  // implemented, a 501. The HTTP/0.9 request carries no Host, yet the answer must be about its
  // version.
  const std::vector<Case> cases = {
      {"target over 8 KiB", "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414,
       "414 URI Too Long\n"},
      {"chunked not the final coding",
       "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, gzip"
       "\r\n\r\n0\r\n\r\n",
       400, "400 Bad Request: invalid transfer encoding\n"},
      {"identity",
       "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "identity\r\nContent-Length: 2\r\n\r\n{}",
       400, "400 Bad Request: invalid transfer encoding\n"},
      {"a coding before chunked",
       "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked"
       "\r\n\r\n0\r\n\r\n",
       501, "501 Not Implemented: unsupported transfer encoding\n"},
      {"Host with a space", "GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400,
       "400 Bad Request: malformed Host header\n"},
      {"folded Host", "GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n .example\r\n\r\n",
       400, "400 Bad Request: malformed Host header\n"},
      {"HTTP/2.0", "GET /admin/per-diem-rates/ HTTP/2.0\r\nHost: localhost\r\n\r\n", 505,
       "505 HTTP Version Not Supported\n"},
      {"HTTP/0.9", "GET /admin/per-diem-rates/ HTTP/0.9\r\n\r\n", 505,
       "505 HTTP Version Not Supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends the connection, so no two cases can share one.
    Client cl(port);
    ASSERT_TRUE(cl.Send(c.request));
    // The close is awaited before parsing, so that pending() is read only once the server has
    // nothing more to send.
    ASSERT_TRUE(cl.WaitClosed(kAnswerWithin)) << "the connection stays open after the refusal";
    Response r = ParseReceived(cl.pending());
    EXPECT_EQ(c.status, r.status) << r.raw.substr(0, 300);
    EXPECT_EQ(c.body, r.body);
    const std::string pattern = DocumentedPattern(c.status);
    // An empty regex matches any body, so without this check a missing pattern would let the next
    // one pass.
    EXPECT_NE("", pattern) << "docs/openapi.json does not describe " << c.status;
    EXPECT_TRUE(std::regex_search(r.body, std::regex(pattern))) << "not as documented: " << r.body;
    EXPECT_EQ(std::optional<std::string>("text/plain; charset=utf-8"), r.Field("Content-Type"));
    EXPECT_EQ(std::optional<std::string>("close"), r.Field("Connection"));
  }
  // Three of the cases post to the create path, so the register must still be empty after them.
  auto rates = AllRates(port);
  ASSERT_TRUE(rates);
  EXPECT_TRUE(rates->empty()) << "a refused create was stored";
}

// A client that ends a POST body with an empty line, keeps the connection and asks again later,
// and one that speaks a later HTTP/1.x: served as any other.
TEST_F(WireEdgesTest, EmptyLinesAndLaterMinorVersionsAreServed) {
  // One connection carries all three exchanges; a close after any of them would fail the next.
  Client c(port);
  const std::string body = RateJSON("DE", "", 19723, std::nullopt);
  // The extra CRLF comes after the body and is not counted in its length, so the server finds it
  // where the next request line should begin.
  auto created =
      c.Do(Request("POST", kRatesPath, false, "application/json", body) + "\r\n", kAnswerWithin);
  ASSERT_TRUE(created) << c.failure();
  EXPECT_EQ(201, created->status) << created->raw;
  EXPECT_TRUE(c.Silent(300ms)) << "the empty line was answered: " << c.pending();
  // With the CRLF left from the POST, two empty lines now precede this request line.
  auto listed = c.Do("\r\n" + Request("GET", kRatesPath, false), kAnswerWithin);
  ASSERT_TRUE(listed) << c.failure();
  EXPECT_EQ(200, listed->status);

  // PDR-1 is the rate created above. The server answers with its own version, 1.1, not the 1.7 of
  // the request.
  auto later =
      c.Do("GET /admin/per-diem-rates/PDR-1 HTTP/1.7\r\nHost: localhost\r\n\r\n", kAnswerWithin);
  ASSERT_TRUE(later) << c.failure();
  EXPECT_EQ("HTTP/1.1 200 OK", later->statusLine);
  EXPECT_EQ(std::nullopt, later->Field("Connection")) << "kept alive as HTTP/1.1 is";
}

}  // namespace
}  // namespace tarvex::e2e
