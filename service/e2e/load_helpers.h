// What the load and fault tests add to the harness: the open-files limit, a server port out of
// the way of the many client ports, request texts, rate bodies and the listing read back as
// JSON. Kept-alive connections are the harness's `Client`:
//
//   Client c(port);
//   auto r = c.Do(Request("GET", kRatesPath, /*close=*/false), kAnswerWithin);
//   ASSERT_TRUE(r) << c.failure();
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "platform/base/datetime.h"

namespace tarvex::e2e {

inline constexpr std::string_view kRatesPath = "/admin/per-diem-rates/";

// RaiseOpenFiles()
// Raises this process's soft limit on open files to at least `want` (the hard limit allows
// it or not); children started afterwards inherit it. True when the limit is high enough.
inline bool RaiseOpenFiles(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// ServerPort()
// A free port on 127.0.0.1 below the range the kernel hands out to connecting sockets, so
// that the many client sockets of these tests (and of tests running beside them) cannot take
// it before the server binds it. Falls back to `FreePort` when that range starts too low.
inline uint16_t ServerPort() {
  unsigned lo = 32768, hi = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  if (lo < 12000) return FreePort();
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto port = static_cast<uint16_t>(lo - 10000 + rng() % 9000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;
  }
  return FreePort();
}

// StartTarvex()
// Starts the binary on 127.0.0.1 at a `ServerPort` with `args` added, and waits until it
// serves. Should another server take the port first, starts again on another one. The port
// is in `port`; false when no start succeeded.
inline bool StartTarvex(std::optional<Tarvex>& t, uint16_t& port,
                        const std::vector<std::string>& args = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = ServerPort();
    std::vector<std::string> all{"-listen", LoopbackAddress(port)};
    all.insert(all.end(), args.begin(), args.end());
    t.reset();
    t.emplace(all);
    if (!t->WaitReady(port)) continue;
    // A failed bind is logged right after "tarvex listening"; another server may be answering.
    if (!t->WaitStdout("\"msg\":\"http serve\"", 100ms)) return true;
  }
  return false;
}

// Request texts. `close` asks the server to end the connection after the answer.
inline std::string Request(std::string_view method, std::string_view target, bool close,
                           std::string_view contentType = "", std::string_view body = "") {
  std::string r =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  if (close) r += "Connection: close\r\n";
  if (!contentType.empty()) r += "Content-Type: " + std::string(contentType) + "\r\n";
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The day `days` after 1970-01-01 as a date-time at midnight UTC.
inline platform::DateTime Day(int64_t days) {
  return platform::DateTime::FromUnixNanos(days * 86'400 * INT64_C(1'000'000'000));
}

// A create body that passes validation: `country` and `city` (none when empty) from
// `fromDay` to `toDay` (open-ended when nullopt), days counted from 1970-01-01.
inline std::string RateJSON(std::string_view country, std::string_view city, int64_t fromDay,
                            std::optional<int64_t> toDay, std::string_view regulation = "load") {
  std::string b = "{\"country\":\"" + std::string(country) + "\",";
  if (!city.empty()) b += "\"city\":\"" + std::string(city) + "\",";
  b += "\"currency\":\"EUR\",\"full_day\":\"28.00\",\"partial_day_min8h\":\"14.00\","
       "\"arrival_day\":\"14.00\",\"departure_day\":\"14.00\",\"valid_from\":\"" +
       Day(fromDay).RFC3339() + "\",";
  if (toDay) b += "\"valid_to\":\"" + Day(*toDay).RFC3339() + "\",";
  return b + "\"source_regulation\":\"" + std::string(regulation) + "\"}";
}

// The "rates" of a list envelope, or nullopt when `body` is not one.
inline std::optional<boost::json::array> ListedRates(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* rates = v.as_object().if_contains("rates");
  if (rates == nullptr || !rates->is_array()) return std::nullopt;
  return rates->as_array();
}

// Every stored rate, through a listing on a connection of its own.
inline std::optional<boost::json::array> AllRates(uint16_t port) {
  Response r = Exchange(port, Request("GET", kRatesPath, true));
  if (r.status != 200) return std::nullopt;
  return ListedRates(r.body);
}

// The text of `key` in a JSON object, empty when missing or not a string.
inline std::string Text(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto* f = v.as_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
}

// TarvexTest
// A fixture with a tarvex of its own per test, on the in-memory store: started before the test,
// stopped with SIGTERM after it, and expected to exit with status 0.
class TarvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartTarvex(tarvex, port)) << (tarvex ? tarvex->Stderr() : "");
  }
  void TearDown() override {
    if (!tarvex) return;
    tarvex->Signal(SIGTERM);
    EXPECT_EQ(std::optional(0), tarvex->ExitCode()) << tarvex->Stderr();
  }

  uint16_t port = 0;
  std::optional<Tarvex> tarvex;
};

// Fails the test for every two of `rates` of one country and city whose ranges overlap. The
// RFC 3339 texts of midnights order as the days; an open range ends on the far future.
inline void ExpectNoOverlapPerKey(const boost::json::array& rates) {
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>>
      ranges;
  for (const auto& rate : rates) {
    std::string to = Text(rate, "valid_to");
    if (to.empty()) to = "9999-12-31T00:00:00Z";
    ranges[{Text(rate, "country"), Text(rate, "city")}].emplace_back(Text(rate, "valid_from"), to);
  }
  for (auto& [key, list] : ranges) {
    std::sort(list.begin(), list.end());
    for (std::size_t i = 1; i < list.size(); ++i)
      EXPECT_LT(list[i - 1].second, list[i].first)
          << key.first << "/" << key.second << ": " << list[i - 1].first << ".."
          << list[i - 1].second << " overlaps " << list[i].first << ".." << list[i].second;
  }
}

// Connections to `port` on this host in the TCP state CLOSE_WAIT: the peer has closed, the
// server has not. Read from /proc/net/tcp.
inline int CloseWaitCount(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column titles
  int n = 0;
  char local[64];
  unsigned state = 0;
  while (std::getline(in, line)) {
    unsigned long localPort = 0;
    if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f:] %*s %x", local, &state) != 2) continue;
    const char* colon = std::strrchr(local, ':');
    if (colon == nullptr) continue;
    localPort = std::strtoul(colon + 1, nullptr, 16);
    if (localPort == port && state == 0x08) ++n;
  }
  return n;
}

}  // namespace tarvex::e2e
