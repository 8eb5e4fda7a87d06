// Bodies sent as streams: framed chunked for HTTP/1.1 and until the close for HTTP/1.0, none
// for HEAD, a piece asked for only once the one before is in the socket, and a stream that
// fails cutting the connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "testing/wire_testing.h"

namespace tarvex::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using wiretest::Client;
using wiretest::Framing;
using wiretest::ServerThread;

// `pieces` pieces of `size` bytes each, piece i made of the letter 'a' + i % 26; the stream
// fails instead of making piece `failAt`.
class Letters final : public BodyStream {
 public:
  Letters(std::size_t count, std::size_t each, std::atomic<std::size_t>& counter,
          std::size_t failing)
      : pieces(count), size(each), asked(counter), failAt(failing) {}
  Task<Step> Next(std::string& out) override {
    const std::size_t i = made++;
    ++asked;
    if (i == failAt) co_return Step::kFailed;
    out.assign(size, static_cast<char>('a' + i % 26));
    co_return i + 1 == pieces ? Step::kDone : Step::kMore;
  }

 private:
  const std::size_t pieces, size;
  std::atomic<std::size_t>& asked;
  const std::size_t failAt;
  std::size_t made = 0;
};

std::string lettersBody(std::string_view start, std::size_t pieces, std::size_t size) {
  std::string all(start);
  for (std::size_t i = 0; i < pieces; ++i) all.append(size, static_cast<char>('a' + i % 26));
  return all;
}

struct StreamServer {
  explicit StreamServer(std::size_t pieces, std::size_t size, std::size_t failAt = SIZE_MAX)
      : srv([&] {
          ServerOptions o;
          o.ioThreads = 1;
          o.handler = [this, pieces, size, failAt](ResponseWriter& w,
                                                   const Request&) -> Task<void> {
            w.header().Set("Content-Type", "text/plain");
            w.Write("start:");
            w.WriteStream(std::make_unique<Letters>(pieces, size, asked, failAt));
            co_return;
          };
          return o;
        }()) {}
  std::atomic<std::size_t> asked{0};
  ServerThread srv;
};

TEST(StreamTest, FramedForEachKindOfRequest) {
  struct Case {
    std::string name, request;
    Framing framing;
    bool withBody, staysOpen;
  };
  const Case cases[] = {
      {"HTTP/1.1 GET: chunked", "GET /s HTTP/1.1\r\nHost: h\r\n\r\n", Framing::Chunked, true, true},
      {"HTTP/1.0 GET: until the close", "GET /s HTTP/1.0\r\nHost: h\r\n\r\n", Framing::Close, true,
       false},
      {"HTTP/1.1 HEAD: no body", "HEAD /s HTTP/1.1\r\nHost: h\r\n\r\n", Framing::None, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamServer s(5, 1000);
    Client cl(s.srv.port);
    ASSERT_TRUE(cl.Send(c.request));
    auto r = cl.Read(!c.withBody);
    ASSERT_TRUE(r) << cl.failure();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->framing, c.framing);
    EXPECT_FALSE(r->Field("Content-Length"));
    EXPECT_EQ(r->Field("Transfer-Encoding").has_value(), c.framing != Framing::Close);
    EXPECT_EQ(r->Field("Connection") == "close", !c.staysOpen);
    EXPECT_EQ(r->body, c.withBody ? lettersBody("start:", 5, 1000) : "");
    if (c.staysOpen) {
      ASSERT_TRUE(cl.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto again = cl.Read();
      ASSERT_TRUE(again) << cl.failure();
      EXPECT_EQ(again->body, lettersBody("start:", 5, 1000));
    } else {
      EXPECT_TRUE(cl.WaitClosed());
    }
  }
}

TEST(StreamTest, AClientThatDoesNotReadHoldsOnePieceOfTheServer) {
  constexpr std::size_t kPieces = 1000, kSize = 16 << 10;  // 16 MiB in all
  StreamServer s(kPieces, kSize);
  Client cl(s.srv.port);
  ASSERT_TRUE(cl.Send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Unread, the stream stops once the sockets' buffers are full: it is not read to its end.
  std::size_t seen = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(30ms);
    const std::size_t now = s.asked.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_LT(seen, kPieces) << "pieces made for a client that reads none";
  EXPECT_EQ(s.srv.server->StreamedPieceMost(), kSize);
  // Read, the rest follows, whole.
  auto r = cl.Read(false, 20000ms);
  ASSERT_TRUE(r) << cl.failure();
  EXPECT_EQ(r->body.size(), 6 + kPieces * kSize);
  EXPECT_EQ(r->body, lettersBody("start:", kPieces, kSize));
  EXPECT_EQ(s.asked.load(), kPieces);
  EXPECT_EQ(s.srv.server->StreamedPieceMost(), kSize);
}

TEST(StreamTest, AStreamThatFailsCutsTheConnection) {
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    StreamServer s(10, 1000, 3);
    Client cl(s.srv.port);
    ASSERT_TRUE(cl.Send(std::string("GET /s ") + version + "\r\nHost: h\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(cl.WaitClosed(5000ms, &got));
    // The status and the first pieces went out; the body never ends as a whole one would.
    EXPECT_THAT(got, HasSubstr("200 OK"));
    EXPECT_THAT(got, HasSubstr(std::string(1000, 'c')));
    EXPECT_THAT(got, ::testing::Not(HasSubstr(std::string(1000, 'd'))));
    EXPECT_FALSE(got.ends_with("0\r\n\r\n"));
    // Reset, not closed in order: a reader of an HTTP/1.0 body sees the failure.
    EXPECT_THAT(cl.failure(), HasSubstr("recv"));
  }
}

}  // namespace
}  // namespace tarvex::platform::http
