// The test client's reader: where a response ends under each framing, since every server and
// process-level test trusts it to cut responses apart.
#include "testing/wire_client.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::platform::http::wiretest {
namespace {

// Literal byte strings go through the two ways of reading a response, and the resulting fields are
// compared. CutResponse must tell a whole response from an unfinished or malformed one and leave
// in raw just the bytes of the first. ParseReceived takes all that arrived, so its raw keeps the
// entire input even when the body is short or the head is unreadable. Both fill the same Response,
// whose status stays 0 when no status line was accepted.
TEST(WireClientTest, CutsTheFirstResponseByItsFraming) {
  // Appended to most of the whole cases, so that a cut reaching too far shows up in raw or body.
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nn";
  struct Case {
    const char* name;
    std::string in;
    // Two facts the bytes can't tell: whether the request was a HEAD, and whether the peer has
    // closed the connection.
    bool head, closed;
    Cut cut;
    int status;
    Framing framing;
    std::string body;
    std::size_t rawSize;  // with the next response left out
  };
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // Sizes are hexadecimal: 5 covers "hello" and A covers the ten bytes of ", world!!!", giving a
  // body of 15 bytes without extension or trailer.
  const std::string chunked =
      "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n";
  // Honouring this length would swallow 11 bytes of the response that follows, as a HEAD answer
  // has no body.
  const std::string headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n";
  const std::string noContent = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end";
  // Closing completes a body only under Framing::Close; the chunked row without its last chunk
  // stays Incomplete though closed. In the row with size 2, "he" is followed by "ll" where CRLF
  // must stand.
  const std::vector<Case> cases = {
      {"by length", length + next, false, false, Cut::Whole, 200, Framing::Length, "hello",
       length.size()},
      {"length not all there", length.substr(0, length.size() - 1), false, false, Cut::Incomplete,
       200, Framing::Length, "", 0},
      {"chunked, extension and trailer", chunked + next, false, false, Cut::Whole, 201,
       Framing::Chunked, "hello, world!!!", chunked.size()},
      {"chunked without its last chunk", chunked.substr(0, chunked.find("0\r\n")), false, true,
       Cut::Incomplete, 201, Framing::Chunked, "", 0},
      {"chunk size not hex",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false,
       false, Cut::Malformed, 200, Framing::Chunked, "", 0},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", false, false,
       Cut::Malformed, 200, Framing::Chunked, "", 0},
      {"answer to HEAD", headAnswer + next, true, false, Cut::Whole, 200, Framing::None, "",
       headAnswer.size()},
      {"204", noContent + next, false, false, Cut::Whole, 204, Framing::None, "", noContent.size()},
      {"100 Continue", interim + next, false, false, Cut::Whole, 100, Framing::None, "",
       interim.size()},
      {"to the end, still open", closing, false, false, Cut::Incomplete, 200, Framing::Close, "",
       0},
      {"to the end, closed", closing, false, true, Cut::Whole, 200, Framing::Close, "to the end",
       closing.size()},
      {"head not all there", "HTTP/1.1 200 OK\r\nContent-Le", false, false, Cut::Incomplete, 0,
       Framing::None, "", 0},
      {"first bytes of a status line", "HTTP/1.", false, false, Cut::Incomplete, 0, Framing::None,
       "", 0},
      {"not a response", "SSH-2.0\r\n\r\n", false, false, Cut::Malformed, 0, Framing::None, "", 0},
      {"other version", "HTTP/1.0 200 OK\r\n\r\n", false, true, Cut::Malformed, 0, Framing::None,
       "", 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", false, false,
       Cut::Malformed, 200, Framing::Length, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    EXPECT_EQ(c.cut, CutResponse(c.in, c.head, c.closed, r));
    // Compared for failed cuts too: a bad length such as "5x" still leaves status 200 from the
    // head.
    EXPECT_EQ(c.status, r.status);
    if (c.status == 0) continue;
    EXPECT_EQ(c.framing, r.framing);
    // Body and rawSize in the remaining rows are only fillers.
    if (c.cut != Cut::Whole) continue;
    EXPECT_EQ(c.body, r.body);
    EXPECT_EQ(c.in.substr(0, c.rawSize), r.raw);
  }
}

TEST(WireClientTest, FieldsAreFoundWithoutRegardToCase) {
  Response r;
  ASSERT_EQ(Cut::Whole, CutResponse("HTTP/1.1 200 OK\r\nX-A:  one\r\nx-a: two\r\nContent-Length: "
                                    "0\r\n\r\n",
                                    false, false, r));
  EXPECT_EQ("HTTP/1.1 200 OK", r.statusLine);
  // With a repeated field the first value wins, stripped of its leading spaces.
  EXPECT_EQ("one", r.Field("x-A"));
  EXPECT_EQ(2, r.Count("X-A"));
  EXPECT_EQ(std::nullopt, r.Field("X-B"));
}

TEST(WireClientTest, ReceivedBytesGiveTheFirstResponseAndKeepTheRest) {
  const std::string twice = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
  Response r = ParseReceived(twice);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("ok", r.body);
  EXPECT_EQ(twice, r.raw);

  // Ten bytes are announced and three arrive.
  r = ParseReceived("HTTP/1.1 400 Bad Request\r\nContent-Length: 10\r\n\r\ncut");
  EXPECT_EQ(400, r.status);
  EXPECT_EQ("cut", r.body);  // what came before the end

  r = ParseReceived("garbage\r\n\r\nmore");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::nullopt, r.Field("Content-Length"));
  EXPECT_EQ("garbage\r\n\r\nmore", r.raw);
  EXPECT_EQ(0, ParseReceived("").status);
}

}  // namespace
}  // namespace tarvex::platform::http::wiretest
