#include "platform/http/listen.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace tarvex::platform::http::detail {
namespace {

struct AddrCase {
  const char* addr;
  const char* host;
  const char* port;
  const char* error;  // empty: accepted
};

TEST(ListenTest, SplitsHostAndPort) {
  const AddrCase cases[] = {
      {":8080", "", "8080", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[]:1", "", "1", ""},
      {"localhost:", "localhost", "", ""},
      {"host:http", "host", "http", ""},
      {"8080", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a]:80", "", "", "unexpected '[' or ']' in address"},
      {"a[b:80", "", "", "unexpected '[' or ']' in address"},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto hp = SplitHostPort(c.addr);
    if (*c.error != '\0') {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(c.error, hp.error());
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << hp.error();
    EXPECT_EQ(c.host, hp->host);
    EXPECT_EQ(c.port, hp->port);
  }
}

TEST(ListenTest, ParsesPortsAndServiceNames) {
  const std::pair<const char*, int> good[] = {{"", 0}, {"0", 0}, {"80", 80}, {"65535", 65535}};
  for (const auto& [text, port] : good) {
    SCOPED_TRACE(text);
    const auto p = ParsePort(text);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(port, *p);
  }
  const std::pair<const char*, const char*> bad[] = {{"65536", "invalid port"},
                                                     {"99999999999", "unknown port"},
                                                     {"-1", "unknown port"},
                                                     {"80x", "unknown port"},
                                                     {"no-such-service-here", "unknown port"}};
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    const auto p = ParsePort(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(error, p.error());
  }
}

TEST(ListenTest, BindFailuresReadAsSentences) {
  boost::asio::io_context ctx;
  auto held = BindAndListen(ctx, "127.0.0.1:0");
  ASSERT_TRUE(held.has_value()) << held.error().text();
  const std::string addr = "127.0.0.1:" + std::to_string(held->local_endpoint().port());
  auto again = BindAndListen(ctx, addr);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ("listen tcp " + addr + ": bind: address already in use", again.error().text());
  auto bad = BindAndListen(ctx, "127.0.0.1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ("listen tcp: address 127.0.0.1: missing port in address", bad.error().text());
}

TEST(ListenTest, NamesEndpoints) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  const struct {
    const char* ip;
    const char* text;
    const char* described;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080"},
      {"::1", "::1", "[::1]:8080"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "[::ffff:10.0.0.1]:8080"},
      {"fe80::1", "fe80::1", "[fe80::1]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const Endpoint e = ToEndpoint(tcp::endpoint(make_address(c.ip), 8080));
    EXPECT_EQ(c.text, e.ip);
    EXPECT_EQ(8080, e.port);
    EXPECT_EQ(c.described, Describe(e));
  }
  EXPECT_EQ("address already in use", LowerFirst("Address already in use"));
}

}  // namespace
}  // namespace tarvex::platform::http::detail
