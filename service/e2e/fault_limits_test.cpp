// Requests that break the framing or the size limits: a body that claims more than it sends,
// form bodies at and over 10 MiB, a 2 MiB header, chunked bodies with bad chunk sizes. Each is
// refused (or its connection closed) without storing anything, while the server goes on
// serving others.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/load_helpers.h"

namespace tarvex::e2e {
namespace {

constexpr std::size_t kFormCap = 10 << 20;  // the largest URL-encoded body a create reads

const std::string kRate = RateJSON("DE", "", 19723, std::nullopt);  // 2024-01-01, open-ended

class LimitsTest : public TarvexTest {
 protected:
  // Others are served: a listing on a connection of its own answers 200 with `stored` rates.
  void expectServedWith(std::size_t stored) {
    auto rates = AllRates(port);
    ASSERT_TRUE(rates) << "the server no longer answers";
    EXPECT_EQ(stored, rates->size());
  }
};

// A form create body of exactly `size` bytes: a valid rate padded by a field nobody reads.
std::string formOfSize(std::size_t size) {
  std::string body =
      "country=FR&currency=EUR&full_day=30.00&partial_day_min8h=20.00&arrival_day=20.00"
      "&departure_day=20.00&valid_from=2024-02-01&source_regulation=R&padding=";
  body.resize(size, 'x');
  return body;
}

TEST_F(LimitsTest, BodyThatClaimsMoreThanItSends) {
  Client stalled(port);
  ASSERT_TRUE(
      stalled.Send("POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n"
                   "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(kRate.size() + 100) + "\r\n\r\n" + kRate));
  // While it waits for the rest, others create and read.
  Response created = Exchange(port, PostJSON(kRatesPath, RateJSON("FR", "", 19723, std::nullopt)));
  EXPECT_EQ(201, created.status) << created.raw;
  expectServedWith(1);

  // The client gives up sending: closed without an answer, nothing stored from it.
  stalled.ShutdownSend();
  EXPECT_TRUE(stalled.WaitClosed(kAnswerWithin));
  EXPECT_EQ("", stalled.pending());
  expectServedWith(1);
}

TEST_F(LimitsTest, FormBodiesAtAndOverTheCap) {
  Response at = Exchange(port, PostForm(kRatesPath, formOfSize(kFormCap)));
  EXPECT_EQ(201, at.status) << at.raw.substr(0, 400);

  Response over = Exchange(port, PostForm(kRatesPath, formOfSize(kFormCap + 1)));
  EXPECT_EQ(400, over.status) << over.raw.substr(0, 400);
  EXPECT_EQ("{\"error\":\"parse form: http: POST too large\"}\n", over.body);

  // The same body in chunks is held to the same cap.
  const std::string body = formOfSize(kFormCap + 1);
  std::string chunked =
      "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t off = 0; off < body.size(); off += 1 << 16) {
    const std::string piece = body.substr(off, 1 << 16);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Response overChunked = Exchange(port, chunked);
  EXPECT_EQ(400, overChunked.status) << overChunked.raw.substr(0, 400);
  EXPECT_EQ("{\"error\":\"parse form: http: POST too large\"}\n", overChunked.body);

  // A JSON body of that size fails in the JSON reader, long before.
  std::string bigJSON = kRate;
  bigJSON.insert(1, "\"padding\":\"" + std::string(kFormCap + 1 - kRate.size() - 13, 'x') + "\",");
  ASSERT_EQ(kFormCap + 1, bigJSON.size());
  Response overJSON = Exchange(port, PostJSON(kRatesPath, bigJSON));
  EXPECT_EQ(400, overJSON.status) << overJSON.raw.substr(0, 400);
  EXPECT_EQ(0u, overJSON.body.find("{\"error\":\"decode body: ")) << overJSON.body;

  expectServedWith(1);
}

TEST_F(LimitsTest, HeaderOfTwoMebibytes) {
  Response r = Exchange(port, "GET /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nX-Big: " +
                                  std::string(2 << 20, 'a') + "\r\n\r\n");
  EXPECT_EQ(431, r.status) << r.raw.substr(0, 400);
  EXPECT_EQ(std::optional<std::string>("close"), r.Field("Connection"));

  // Many fields that add up to as much, each short.
  std::string many = "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\n";
  while (many.size() < (2u << 20)) many += "X-Field: " + std::string(100, 'b') + "\r\n";
  r = Exchange(port, many + "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(kRate.size()) + "\r\n\r\n" + kRate);
  EXPECT_EQ(431, r.status) << r.raw.substr(0, 400);
  expectServedWith(0);
}

TEST_F(LimitsTest, BadChunkSizes) {
  const std::string head =
      "POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto hex = [](std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;  // 0: closed without an answer
  };
  const std::vector<Case> cases = {
      {"not hexadecimal", "zz\r\n" + kRate + "\r\n0\r\n\r\n", 400},
      {"negative", "-1\r\n" + kRate + "\r\n0\r\n\r\n", 400},
      {"beyond 64 bits", "fffffffffffffffff\r\n" + kRate + "\r\n0\r\n\r\n", 400},
      {"huge, then the connection ends", "7fffffffffffffff\r\n" + kRate, 0},
      {"smaller than the data", hex(kRate.size() - 5) + "\r\n" + kRate + "\r\n0\r\n\r\n", 400},
      {"larger than the data, then the connection ends",
       hex(kRate.size() + 5) + "\r\n" + kRate + "\r\n0\r\n\r\n", 0},
      {"no line end", hex(kRate.size()) + kRate + "\r\n0\r\n\r\n", 400},
      {"a size line that never ends", std::string(2 << 20, '0'), 400},
      {"no last chunk", hex(kRate.size()) + "\r\n" + kRate + "\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client conn(port);
    ASSERT_TRUE(conn.Send(head + c.body));
    conn.ShutdownSend();
    ASSERT_TRUE(conn.WaitClosed(kAnswerWithin));
    if (c.status == 0) {
      EXPECT_EQ("", conn.pending());
    } else {
      EXPECT_EQ(c.status, ParseReceived(conn.pending()).status) << conn.pending().substr(0, 300);
    }
  }
  // The well-formed chunked request, for contrast, is stored.
  Response good = Exchange(port, head + hex(kRate.size()) + "\r\n" + kRate + "\r\n0\r\n\r\n");
  EXPECT_EQ(201, good.status) << good.raw;
  expectServedWith(1);
}

}  // namespace
}  // namespace tarvex::e2e
