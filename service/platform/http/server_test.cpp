#include "platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/diag.h"
#include "testing/wire_testing.h"

namespace tarvex::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using wiretest::Client;
using wiretest::Response;
using wiretest::ServerThread;

constexpr std::size_t kCap = (std::size_t{10} << 20) + 1;

// What a handler saw of one request, copied out of the connection's message.
struct Seen {
  std::string method, target, path, rawQuery, body;
  std::vector<std::pair<std::string, std::string>> fields;
  bool truncated = false;
  Endpoint remote, local;
};

// A server whose handler records each request and answers "ok".
class Recorder {
 public:
  ServerOptions Options() {
    ServerOptions o;
    o.handler = [this](ResponseWriter& w, const Request& r) -> Task<void> {
      Seen s{std::string(r.method()),
             std::string(r.target()),
             std::string(r.path()),
             std::string(r.rawQuery()),
             std::string(r.body()),
             r.headers().all(),
             r.bodyTruncated(),
             r.remote(),
             r.local()};
      {
        std::scoped_lock lock(mu);
        seen.push_back(std::move(s));
      }
      w.Write("ok");
      co_return;
    };
    o.ioThreads = 2;
    return o;
  }
  std::vector<Seen> Requests() {
    std::scoped_lock lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<Seen> seen;
};

TEST(ServerTest, HandlerSeesTheRequestAsSent) {
  Recorder rec;
  ServerThread srv(rec.Options());
  Client c(srv.port);
  ASSERT_TRUE(c.connected());
  c.Send(
      "POST /a%2Fb/./c?x=1&y=%zz HTTP/1.1\r\nHost: example\r\nX-Custom: one\r\n"
      "x-custom:  two \r\nContent-Length: 5\r\n\r\nhello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  EXPECT_EQ("ok", r->body);

  auto seen = rec.Requests();
  ASSERT_EQ(1u, seen.size());
  const Seen& s = seen[0];
  EXPECT_EQ("POST", s.method);
  EXPECT_EQ("/a%2Fb/./c?x=1&y=%zz", s.target);
  EXPECT_EQ("/a%2Fb/./c", s.path);  // escaped and uncleaned: the router decides
  EXPECT_EQ("x=1&y=%zz", s.rawQuery);
  EXPECT_EQ("hello", s.body);
  EXPECT_FALSE(s.truncated);
  using F = std::pair<std::string, std::string>;
  EXPECT_THAT(s.fields, ::testing::ElementsAre(F{"Host", "example"}, F{"X-Custom", "one"},
                                               F{"x-custom", "two"}, F{"Content-Length", "5"}));
  EXPECT_EQ("127.0.0.1", s.remote.ip);
  EXPECT_NE(0, s.remote.port);
  EXPECT_EQ("127.0.0.1", s.local.ip);
  EXPECT_EQ(srv.port, s.local.port);
}

TEST(ServerTest, AcceptsAbsoluteFormAndHTTP10WithoutHost) {
  Recorder rec;
  ServerThread srv(rec.Options());
  Client c(srv.port);
  c.Send("GET http://example.com/p/q?a=b HTTP/1.1\r\nHost: example.com\r\n\r\n");
  ASSERT_TRUE(c.Read());
  Client c10(srv.port);
  c10.Send("GET /old HTTP/1.0\r\n\r\n");
  auto r = c10.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  // The server answers OPTIONS * itself: no route has a path for it.
  c10.Close();
  Client opts(srv.port);
  opts.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  r = opts.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  EXPECT_EQ("0", r->Field("Content-Length"));

  auto seen = rec.Requests();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("/p/q", seen[0].path);
  EXPECT_EQ("a=b", seen[0].rawQuery);
  EXPECT_EQ("/old", seen[1].path);
}

TEST(ServerTest, FramesTheHandlersResponse) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request&) -> Task<void> {
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", "999");  // the server counts for itself
    w.header().Set("Transfer-Encoding", "chunked");
    w.header().Set("X-Split", "a\r\nInjected: yes");
    w.WriteHeader(201);
    w.Write("{}\n");
    co_return;
  };
  ServerThread srv(std::move(o));
  Client c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("HTTP/1.1 201 Created", r->statusLine);
  EXPECT_EQ("application/json", r->Field("Content-Type"));
  EXPECT_EQ(1, r->Count("Content-Length"));
  EXPECT_EQ("3", r->Field("Content-Length"));
  EXPECT_EQ(0, r->Count("Transfer-Encoding"));
  EXPECT_EQ(0, r->Count("Injected"));
  EXPECT_EQ("a  Injected: yes", r->Field("X-Split"));
  EXPECT_EQ(0, r->Count("Connection"));
  ASSERT_TRUE(r->Field("Date"));
  EXPECT_TRUE(std::regex_match(
      *r->Field("Date"),
      std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << *r->Field("Date");
  EXPECT_EQ("{}\n", r->body);
}

TEST(ServerTest, HeadGetsTheHeadersOfAGetWithoutTheBody) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request& r) -> Task<void> {
    if (r.path() == "/empty") co_return;
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello world");
  };
  ServerThread srv(std::move(o));
  Client c(srv.port);
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(200, head->status);
  EXPECT_EQ("11", head->Field("Content-Length"));
  EXPECT_EQ("text/plain", head->Field("Content-Type"));

  // No body bytes followed the HEAD answer: the next answer starts right after it.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_THAT(get->raw, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ("hello world", get->body);

  // A handler that wrote nothing told no length, so the HEAD answer claims none.
  c.Send("HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto empty = c.Read(true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(0, empty->Count("Content-Length"));
  c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto emptyGet = c.Read();
  ASSERT_TRUE(emptyGet);
  EXPECT_EQ("0", emptyGet->Field("Content-Length"));
}

TEST(ServerTest, LargeResponsesGoOutWhole) {
  const std::string big(8 << 20, 'z');
  ServerOptions o;
  o.handler = [&big](ResponseWriter& w, const Request&) -> Task<void> {
    w.Write(big);
    co_return;
  };
  ServerThread srv(std::move(o));
  Client c(srv.port);
  for (const char* method : {"GET", "HEAD", "GET"}) {
    SCOPED_TRACE(method);
    c.Send(std::string(method) + " / HTTP/1.1\r\nHost: x\r\n\r\n");
    const bool head = std::string_view(method) == "HEAD";
    auto r = c.Read(head, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::to_string(big.size()), r->Field("Content-Length"));
    EXPECT_EQ(head ? std::string() : big, r->body);
  }
}

TEST(ServerTest, NoContentAndNotModifiedCarryNoBody) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request& r) -> Task<void> {
    w.WriteHeader(r.path() == "/204" ? 204 : 304);
    w.Write("dropped");
    co_return;
  };
  ServerThread srv(std::move(o));
  Client c(srv.port);
  for (const char* path : {"/204", "/304"}) {
    SCOPED_TRACE(path);
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->Count("Content-Length"));
  }
  EXPECT_TRUE(c.Silent(100ms));  // "dropped" was never sent
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Recorder rec;
  ServerThread srv(rec.Options());
  Client c(srv.port);
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", c.ReadBytes(25));
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  ASSERT_EQ(1u, rec.Requests().size());
  EXPECT_EQ("hello", rec.Requests()[0].body);

  // Without a body to wait for there is nothing to continue.
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n");
  auto plain = c.Read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(200, plain->status);
}

TEST(ServerTest, ReadsChunkedBodies) {
  Recorder rec;
  ServerThread srv(rec.Options());
  Client c(srv.port);
  c.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  ASSERT_EQ(1u, rec.Requests().size());
  EXPECT_EQ("hello world", rec.Requests()[0].body);
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request& r) -> Task<void> {
    w.Write(r.path());
    w.Write(r.body());
    co_return;
  };
  ServerThread srv(std::move(o));
  Client c(srv.port);
  c.Send(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* want : {"/1", "/2abc", "/3"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(want, r->body);
  }
  c.Send("GET /4 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("/4", r->body);
}

TEST(ServerTest, KeepAliveFollowsTheProtocolVersion) {
  struct Case {
    const char* request;
    const char* connection;  // the answer's Connection field, "" for none
    bool staysOpen;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"GET /close HTTP/1.1\r\nHost: x\r\n\r\n", "close", false},  // the handler asked
  };
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request& r) -> Task<void> {
    if (r.path() == "/close") w.header().Set("Connection", "close");
    w.Write("x");
    co_return;
  };
  ServerThread srv(std::move(o));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Client c(srv.port);
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(tc.connection, r->Field("Connection").value_or(""));
    EXPECT_EQ(std::string_view(tc.connection).empty() ? 0 : 1, r->Count("Connection"));
    if (tc.staysOpen) {
      c.Send(tc.request);
      EXPECT_TRUE(c.Read());
    } else {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(ServerTest, RefusesMalformedRequests) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},                                    // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},              // two Hosts
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},                     // bad escape
      {"GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", 400},                      // cut escape
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", 400},                  // no URL path
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},                         // only for OPTIONS
      {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400},                   // request line
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},                         // method
      {"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400},        // field
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},  // length
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;" +
           std::string(1 << 20, 'e'),
       400},  // a chunk line without end
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},  // not chunked
      {"GET /" + std::string(8 << 10, 'u') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  Recorder rec;
  ServerThread srv(rec.Options());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 80));
    Client c(srv.port);
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(tc.status, r->status);
    EXPECT_EQ("text/plain; charset=utf-8", r->Field("Content-Type"));
    EXPECT_EQ("close", r->Field("Connection"));
    EXPECT_THAT(r->body, StartsWith(std::to_string(tc.status) + " "));
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_TRUE(rec.Requests().empty());
}

TEST(ServerTest, HeaderOverOneMebibyteIs431) {
  Recorder rec;
  ServerThread srv(rec.Options());
  {
    Client c(srv.port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(431, r->status);
    EXPECT_EQ("close", r->Field("Connection"));
    EXPECT_TRUE(c.WaitClosed());
  }
  Client c(srv.port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(900 << 10, 'a') + "\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  ASSERT_EQ(1u, rec.Requests().size());
  EXPECT_EQ(std::size_t{900 << 10}, rec.Requests()[0].fields.at(1).second.size());
}

TEST(ServerTest, BodyIsReadUpToTheCap) {
  struct Case {
    const char* name;
    std::string request;
    std::size_t bodySize;
    bool truncated;
  };
  auto sized = [](std::size_t n) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'b');
  };
  auto chunked = [](std::size_t n) {
    std::string s = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t chunk = 1 << 20;
    for (std::size_t sent = 0; sent < n; sent += chunk) {
      const std::size_t k = std::min(chunk, n - sent);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", k);
      s += size + std::string(k, 'c') + "\r\n";
    }
    return s + "0\r\n\r\n";
  };
  const Case cases[] = {
      {"length at the cap", sized(kCap), kCap, false},
      {"length beyond the cap", sized(kCap + 100), kCap, true},
      {"chunked at the cap", chunked(kCap), kCap, false},
      {"chunked beyond the cap", chunked(kCap + 1000), kCap, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;
    ServerThread srv(rec.Options());
    Client c(srv.port);
    c.Send(tc.request);
    auto r = c.Read(false, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    auto seen = rec.Requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(tc.bodySize, seen[0].body.size());
    EXPECT_EQ(tc.truncated, seen[0].truncated);
    if (tc.truncated) {
      EXPECT_EQ("close", r->Field("Connection"));
      EXPECT_TRUE(c.WaitClosed());
    } else {
      EXPECT_EQ(0, r->Count("Connection"));
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(c.Read());
    }
  }
}

TEST(ServerTest, FirstHeaderTimeoutCountsFromAcceptance) {
  Recorder rec;
  ServerOptions o = rec.Options();
  o.readHeaderTimeout = 200ms;
  ServerThread srv(std::move(o));

  Client silent(srv.port);
  std::string got;
  EXPECT_TRUE(silent.WaitClosed(5s, &got));
  EXPECT_EQ("", got);  // closed without an answer

  // A header that would be on time if the clock began at its first byte.
  Client late(srv.port);
  std::this_thread::sleep_for(1s);
  late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(late.WaitClosed(5s, &got));
  EXPECT_EQ("", got);

  // The deadline holds for the whole header, not for each read of it.
  Client trickle(srv.port);
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
  bool closed = false;
  for (char ch : request) {
    if (!trickle.Send(std::string(1, ch)) || !trickle.Silent(20ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || trickle.WaitClosed(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(rec.Requests().empty());
}

TEST(ServerTest, KeptAliveConnectionWaitsWithoutAClock) {
  Recorder rec;
  ServerOptions o = rec.Options();
  o.readHeaderTimeout = 500ms;
  ServerThread srv(std::move(o));
  Client c(srv.port);
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.Read());

  std::this_thread::sleep_for(1500ms);  // idle three times the header timeout
  c.Send("GET /2 HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  c.Send("Host: x\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);  // the clock began with the first byte of /2
  EXPECT_EQ(200, r->status);

  c.Send("GET /3 HTTP/1.1\r\n");  // and never the rest
  std::string got;
  EXPECT_TRUE(c.WaitClosed(5s, &got));
  EXPECT_EQ("", got);
  EXPECT_EQ(2u, rec.Requests().size());
}

TEST(ServerTest, ConnContextRunsOncePerConnection) {
  struct peerKey {};
  std::atomic<int> calls = 0;
  std::mutex mu;
  std::vector<std::string> seen;  // hook's value, then the request's own remote endpoint
  ServerOptions o;
  o.connContext = [&](const Endpoint& local, const Endpoint& remote) {
    ++calls;
    EXPECT_EQ("127.0.0.1", local.ip);
    return Context().WithValue<peerKey>(remote.ip + ":" + std::to_string(remote.port));
  };
  o.handler = [&](ResponseWriter& w, const Request& r) -> Task<void> {
    const auto* v = std::any_cast<std::string>(r.ctx().Value<peerKey>());
    std::scoped_lock lock(mu);
    seen.push_back(v ? *v : "none");
    seen.push_back(r.remote().ip + ":" + std::to_string(r.remote().port));
    w.Write("x");
    co_return;
  };
  ServerThread srv(std::move(o));
  Client a(srv.port), b(srv.port);
  for (Client* c : {&a, &a, &b}) {
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c->Read());
  }
  EXPECT_EQ(2, calls.load());
  std::scoped_lock lock(mu);
  ASSERT_EQ(6u, seen.size());
  for (std::size_t i = 0; i < seen.size(); i += 2) EXPECT_EQ(seen[i + 1], seen[i]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_NE(seen[0], seen[4]);
}

TEST(ServerTest, HandlerThatThrowsClosesOnlyItsConnection) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request& r) -> Task<void> {
    if (r.path() == "/boom") throw std::runtime_error("boom");
    w.Write("fine");
    co_return;
  };
  ServerThread srv(std::move(o));
  Client other(srv.port);
  other.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(other.Read());

  ::testing::internal::CaptureStderr();
  Client c(srv.port);
  c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  EXPECT_TRUE(c.WaitClosed(5s, &got));
  FlushDiag(std::chrono::steady_clock::now() + 5s);  // diagnostics are written by their own thread
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("", got);
  EXPECT_THAT(err, HasSubstr("http: handler failed serving 127.0.0.1:"));
  EXPECT_THAT(err, HasSubstr("boom"));

  other.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("fine", r->body);
}

TEST(ServerTest, ShutdownFinishesRequestsInProgressAndClosesIdleConnections) {
  Recorder rec;
  ServerThread srv(rec.Options());
  Client idle(srv.port);  // answered once, now between requests
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  Client fresh(srv.port);  // never sent a byte
  Client body(srv.port);   // in the middle of its body
  body.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello");
  Client header(srv.port);  // in the middle of its header
  header.Send("GET /header HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(50ms);  // let the server take in what was sent

  std::atomic<bool> returned = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::thread stopper([&] {
    srv.server->Shutdown(deadline);
    returned = true;
  });

  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(fresh.WaitClosed());
  Client refused(srv.port);
  EXPECT_FALSE(refused.connected());
  EXPECT_FALSE(returned.load());

  body.Send("world");
  auto r = body.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  EXPECT_EQ("close", r->Field("Connection"));
  EXPECT_TRUE(body.WaitClosed());
  EXPECT_FALSE(returned.load());

  header.Send("st: x\r\n\r\n");
  r = header.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("close", r->Field("Connection"));
  EXPECT_TRUE(header.WaitClosed());

  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);  // returned when none was left
  EXPECT_TRUE(Is(srv.Stop(deadline), ErrServerClosed));
  auto seen = rec.Requests();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("helloworld", seen[1].body);
  EXPECT_EQ("/header", seen[2].path);
}

TEST(ServerTest, ShutdownBeforeServing) {
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.handler = [](ResponseWriter&, const Request&) -> Task<void> { co_return; };
  Server srv(std::move(o));
  srv.Shutdown(std::chrono::steady_clock::now() + 1s);
  srv.Shutdown(std::chrono::steady_clock::now() + 1s);  // no further effect
  EXPECT_TRUE(Is(srv.ListenAndServe(), ErrServerClosed));
  EXPECT_EQ(0, srv.WaitListening());
}

TEST(ServerTest, ListenErrorsNameTheAddress) {
  ServerThread taken(Recorder().Options());
  ASSERT_NE(0, taken.port);
  const std::string inUse = "127.0.0.1:" + std::to_string(taken.port);
  struct Case {
    std::string address;
    std::string text;
  };
  const Case cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {"nocolon", "listen tcp: address nocolon: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    ServerOptions o;
    o.address = tc.address;
    o.handler = [](ResponseWriter&, const Request&) -> Task<void> { co_return; };
    Server srv(std::move(o));
    const Error err = srv.ListenAndServe();
    EXPECT_EQ(tc.text, err.text());
    EXPECT_FALSE(Is(err, ErrServerClosed));
    EXPECT_EQ(0, srv.WaitListening());
  }
}

bool haveIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerTest, AddressForms) {
  struct Case {
    const char* address;
    std::vector<const char*> reachable;
    bool needsIPv6;
  };
  const Case cases[] = {
      {":0", {"127.0.0.1", "::1"}, true},
      {":0", {"127.0.0.1"}, false},
      {"[::1]:0", {"::1"}, true},
      {"localhost:0", {"127.0.0.1"}, false},
      {"127.0.0.1:0", {"127.0.0.1"}, false},
  };
  const bool v6 = haveIPv6Loopback();
  for (const Case& tc : cases) {
    if (tc.needsIPv6 && !v6) continue;
    SCOPED_TRACE(tc.address);
    ServerOptions o;
    o.address = tc.address;
    o.handler = [](ResponseWriter& w, const Request& r) -> Task<void> {
      w.Write(r.remote().ip);
      co_return;
    };
    ServerThread srv(std::move(o));
    ASSERT_NE(0, srv.port);
    for (const char* ip : tc.reachable) {
      SCOPED_TRACE(ip);
      Client c(srv.port, ip);
      ASSERT_TRUE(c.connected());
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      auto r = c.Read();
      ASSERT_TRUE(r);
      // Through the dual socket an IPv4 peer shows as a mapped IPv6 address.
      const std::string want =
          std::string(tc.address).starts_with(":") && v6 && std::string(ip) == "127.0.0.1"
              ? "::ffff:127.0.0.1"
              : ip;
      EXPECT_EQ(want, r->body);
    }
  }
}

// At the limit, with every connection in the middle of a request, a new client waits in the
// listen queue: nothing is closed for it while they are sending. A connection that becomes
// idle is not closed for it either while another one is in the middle of a request: that one
// goes, answered 408, once it has waited a second.
TEST(ServerTest, PausesAcceptingWhileEveryConnectionIsBusy) {
  Recorder rec;
  ServerOptions o = rec.Options();
  o.maxConnections = 2;
  ServerThread srv(std::move(o));
  ::testing::internal::CaptureStderr();
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  Client a(srv.port), b(srv.port);
  for (Client* c : {&a, &b}) {
    c->Send(head + "ab");  // the rest of the body is still to come
    EXPECT_TRUE(c->Silent(100ms));
  }
  Client waiting(srv.port);  // taken by the kernel's listen queue, not yet by the server
  ASSERT_TRUE(waiting.connected());
  waiting.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(waiting.Silent(300ms));

  // `a` is answered and kept alive, so it is idle; `b` is still in the middle of its request
  // and is closed for the waiting client once it has waited long enough, `a` is left alone.
  a.Send("cd");
  auto ra = a.Read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(200, ra->status);
  auto r = waiting.Read();
  ASSERT_TRUE(r) << waiting.failure();
  EXPECT_EQ(200, r->status);
  auto rb = b.Read();
  ASSERT_TRUE(rb) << b.failure();
  EXPECT_EQ(408, rb->status);
  EXPECT_TRUE(b.WaitClosed());
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ra = a.Read();
  ASSERT_TRUE(ra) << "the idle connection was closed: " << a.failure();
  EXPECT_EQ(200, ra->status);
  FlushDiag(std::chrono::steady_clock::now() + 5s);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("accepting paused"));
}

// At the limit, a client that waits to be accepted is served by closing the kept-alive
// connection that has been idle longest; the others stay open.
TEST(ServerTest, ClosesTheOldestIdleConnectionForAClientThatWaits) {
  Recorder rec;
  ServerOptions o = rec.Options();
  o.maxConnections = 2;
  ServerThread srv(std::move(o));
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  Client a(srv.port), b(srv.port);
  for (Client* c : {&a, &b}) {
    c->Send(get);
    ASSERT_TRUE(c->Read());
    std::this_thread::sleep_for(20ms);  // `a` has been idle longer than `b`
  }
  Client first(srv.port);
  first.Send(get);
  auto r = first.Read();
  ASSERT_TRUE(r) << first.failure();
  EXPECT_EQ(200, r->status);
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.Silent(50ms)) << "a connection idle for less time was closed";

  // `b` asks again, so now `first` has been idle longest.
  b.Send(get);
  ASSERT_TRUE(b.Read());
  Client second(srv.port);
  second.Send(get);
  r = second.Read();
  ASSERT_TRUE(r) << second.failure();
  EXPECT_EQ(200, r->status);
  EXPECT_TRUE(first.WaitClosed());
  b.Send(get);
  r = b.Read();
  ASSERT_TRUE(r) << b.failure();
  EXPECT_EQ(200, r->status);
}

// A body that stops arriving, or trickles past the whole body's time: the client is answered
// 408 with "Connection: close" and the connection is closed, whatever the header's clock said.
TEST(ServerTest, ABodyThatDoesNotArriveInTimeIsAnswered408) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, whole;
    std::chrono::milliseconds trickleEvery;  // 0: nothing after the first bytes
  };
  const Case cases[] = {
      {"stops arriving", 200ms, 0ms, 0ms},
      {"trickles past the whole body's time", 10s, 400ms, 50ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;
    ServerOptions o = rec.Options();
    o.readBodyIdleTimeout = tc.idle;
    o.readBodyTimeout = tc.whole;
    ServerThread srv(std::move(o));
    Client c(srv.port);
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhello"));
    std::optional<Response> r;
    if (tc.trickleEvery.count() == 0) {
      r = c.Read(false, 5s);
    } else {
      for (int i = 0; i < 90 && !r; ++i) {  // 90 bytes: never the whole body
        r = c.Read(false, tc.trickleEvery);
        if (!r) c.Send("x");
      }
    }
    const auto took = std::chrono::steady_clock::now() - from;
    ASSERT_TRUE(r) << c.failure();
    EXPECT_EQ(408, r->status);
    EXPECT_EQ("close", r->Field("Connection"));
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_GE(took, std::min(tc.idle, tc.whole.count() > 0 ? tc.whole : tc.idle));
    EXPECT_TRUE(rec.Requests().empty()) << "the handler saw a body cut short";
  }
}

// A body that keeps arriving within the clocks is read whole, however long it takes in all
// beyond the gap allowed between reads.
TEST(ServerTest, ABodyArrivingSlowlyWithinTheGapIsServed) {
  Recorder rec;
  ServerOptions o = rec.Options();
  o.readBodyIdleTimeout = 300ms;
  o.readBodyTimeout = 5s;
  ServerThread srv(std::move(o));
  Client c(srv.port);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);  // a second in all, three gaps' worth
    ASSERT_TRUE(c.Send(std::string(1, static_cast<char>('0' + i))));
  }
  auto r = c.Read();
  ASSERT_TRUE(r) << c.failure();
  EXPECT_EQ(200, r->status);
  ASSERT_EQ(1u, rec.Requests().size());
  EXPECT_EQ("0123456789", rec.Requests()[0].body);
}

// At the limit with no connection idle, a client that waits is made room for by closing the
// connection that has waited longest for the rest of its request (answered 408): stalled
// bodies cannot lock new clients out. One that has been sending all along is left alone.
TEST(ServerTest, AtTheLimitTheLongestStalledBodyMakesRoom) {
  Recorder rec;
  ServerOptions o = rec.Options();
  o.maxConnections = 2;
  ServerThread srv(std::move(o));
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  Client stalled(srv.port), sending(srv.port);
  ASSERT_TRUE(stalled.Send(head + "ab"));
  ASSERT_TRUE(stalled.Silent(100ms));
  ASSERT_TRUE(sending.Send(head + "a"));
  Client fresh(srv.port);
  ASSERT_TRUE(fresh.connected());
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<Response> r;
  for (int i = 0; i < 100 && !r; ++i) {
    r = fresh.Read(false, 50ms);
    sending.Send(i < 2 ? "b" : "");  // a little more now and then, while it can
  }
  ASSERT_TRUE(r) << fresh.failure();
  EXPECT_EQ(200, r->status);
  std::printf(
      "[ server ] a fresh client at the limit, every connection mid-request: %.0f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count());
  auto cut = stalled.Read(false, 5s);
  ASSERT_TRUE(cut) << stalled.failure();
  EXPECT_EQ(408, cut->status);
  EXPECT_TRUE(stalled.WaitClosed(5s));
  ASSERT_TRUE(sending.Send("c"));
  auto rs = sending.Read();
  ASSERT_TRUE(rs) << "the request that kept sending was cut off: " << sending.failure();
  EXPECT_EQ(200, rs->status);
}

// What a server tells its observer, recorded as it comes from the io threads.
class Tally final : public ServerObserver {
 public:
  void ConnectionOpened() override { opened.fetch_add(1); }
  void ConnectionClosed() override { closed.fetch_add(1); }
  void ConnectionIdle() override { idled.fetch_add(1); }
  void ConnectionBusy() override { busied.fetch_add(1); }
  void ConnectionDeferred() override { deferred.fetch_add(1); }
  void Answered(int status, std::string_view method) override {
    std::scoped_lock lock(mu);
    answers.emplace_back(status, method);
  }

  std::vector<std::pair<int, std::string>> Answers() {
    std::scoped_lock lock(mu);
    return answers;
  }
  // Waits, boundedly, until `holds` is true of the tally; whether it came true.
  template <class F>
  bool Eventually(F holds) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  int Idle() const { return idled.load() - busied.load(); }
  int Open() const { return opened.load() - closed.load(); }

  std::atomic<int> opened{0}, closed{0}, idled{0}, busied{0}, deferred{0};

 private:
  std::mutex mu;
  std::vector<std::pair<int, std::string>> answers;
};

// The server tells of each connection and of the answers it gives itself; what the handler
// answers is the handler's to count.
TEST(ServerObserverTest, ToldOfConnectionsAndTheServersOwnAnswers) {
  using A = std::pair<int, std::string>;
  Tally tally;
  Recorder rec;
  ServerOptions o = rec.Options();
  o.observer = &tally;
  o.readBodyIdleTimeout = 100ms;
  o.headGuard = [](ResponseWriter& w, const Request& r) {
    if (r.path() != "/guarded") return false;
    w.WriteHeader(403);
    return true;
  };
  ServerThread srv(std::move(o));
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  // A kept-alive connection is idle between its requests, busy while one is served.
  Client kept(srv.port);
  kept.Send(get);
  ASSERT_TRUE(kept.Read());
  ASSERT_TRUE(tally.Eventually([&] { return tally.Idle() == 1; })) << tally.Idle();
  EXPECT_EQ(1, tally.Open());
  kept.Send(get);
  ASSERT_TRUE(kept.Read());
  ASSERT_TRUE(tally.Eventually([&] { return tally.idled.load() == 2; }));
  EXPECT_EQ(1, tally.busied.load()) << "the second request did not make it busy";
  EXPECT_EQ(1, tally.Idle());
  EXPECT_TRUE(tally.Answers().empty()) << "the handler's answers are not the server's";

  // Refused by the server itself, each on a connection of its own.
  const struct {
    std::string request;
    int status;
  } refused[] = {
      {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400},                     // request line
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},                           // version
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc", 408},  // body stops
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},  // body
      {"POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 403},       // the guard
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.request);
    Client c(srv.port);
    c.Send(tc.request);
    auto r = c.Read();
    ASSERT_TRUE(r) << c.failure();
    EXPECT_EQ(tc.status, r->status);
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(
      (std::vector<A>{
          {400, ""}, {505, ""}, {408, "POST"}, {400, "POST"}, {403, "POST"}, {200, "OPTIONS"}}),
      tally.Answers());
  EXPECT_EQ(2u, rec.Requests().size()) << "only the kept-alive connection reaches the handler";

  // Every connection that ends is told closed, the idle one too, after its wait has ended.
  kept.Close();
  ASSERT_TRUE(tally.Eventually([&] { return tally.Open() == 0; })) << tally.Open();
  EXPECT_EQ(7, tally.opened.load());
  EXPECT_EQ(0, tally.Idle());
  EXPECT_EQ(0, tally.deferred.load());
}

// At the connection limit, a client that waits is told once, however often the server looks
// at it before its room comes; one that needs no room is not told.
TEST(ServerObserverTest, ToldOfEachClientDeferredAtTheLimit) {
  Tally tally;
  Recorder rec;
  ServerOptions o = rec.Options();
  o.observer = &tally;
  o.maxConnections = 1;
  ServerThread srv(std::move(o));
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  Client first(srv.port);
  first.Send(get);
  ASSERT_TRUE(first.Read());
  EXPECT_EQ(0, tally.deferred.load());
  ASSERT_TRUE(tally.Eventually([&] { return tally.Idle() == 1; }));

  // Each new client waits for the idle one before it to be closed.
  std::vector<std::unique_ptr<Client>> later;
  for (int i = 1; i <= 2; ++i) {
    Client& next = *later.emplace_back(std::make_unique<Client>(srv.port));
    next.Send(get);
    auto r = next.Read();
    ASSERT_TRUE(r) << next.failure();
    EXPECT_EQ(200, r->status);
    EXPECT_EQ(i, tally.deferred.load());
    ASSERT_TRUE(tally.Eventually([&] { return tally.Idle() == 1 && tally.Open() == 1; }));
  }
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(later[0]->WaitClosed());
  EXPECT_EQ(3, tally.opened.load());
}

// A client whose request the server answers before reading it all (here its head guard, with
// a sizeable answer) and that goes on sending its body before it reads: it gets the whole
// answer. Were the connection closed while the body still came, the close would reset it,
// and what of the answer had not yet gone out would be lost.
TEST(ServerTest, AnAnswerBeforeTheBodyReachesAClientThatGoesOnSending) {
  const std::string answer(256 << 10, 'a');
  ServerOptions o;
  o.handler = [](ResponseWriter& w, const Request&) -> Task<void> {
    w.Write("the body was read");
    co_return;
  };
  o.headGuard = [&answer](ResponseWriter& w, const Request&) {
    w.WriteHeader(403);
    w.Write(answer);
    return true;
  };
  ServerThread srv(std::move(o));

  // A raw client whose small receive buffer keeps most of the answer at the server until the
  // client reads; bounded waits on both directions.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval wait{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));

  constexpr std::size_t kBody = 8 << 20;  // more than the sockets between hold
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(head.size()), ::send(fd, head.data(), head.size(), MSG_NOSIGNAL));
  const std::string piece(16 << 10, 'b');
  for (std::size_t sent = 0; sent < kBody; sent += piece.size()) {
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;  // reset, or full
  }
  std::string got;
  char buf[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end) << got.size() << " bytes";
  EXPECT_THAT(got, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(got.substr(0, end),
              HasSubstr("\r\nContent-Length: " + std::to_string(answer.size())));
  EXPECT_EQ(answer.size(), got.size() - end - 4) << "the answer was cut off";
  EXPECT_TRUE(got.ends_with(answer));
}

}  // namespace
}  // namespace tarvex::platform::http
