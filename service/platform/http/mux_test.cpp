#include "platform/http/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/http/server.h"
#include "testing/task_testing.h"
#include "testing/wire_testing.h"

namespace tarvex::platform::http {
namespace {

using wiretest::Client;
using wiretest::ServerThread;

// The four rate routes; each answers with its name and the rate id it was given, in the body
// and in "X-Route" (which a HEAD answer keeps).
void mountRates(Mux& mux) {
  auto route = [](std::string name) {
    return [name](ResponseWriter& w, const Request& r) -> Task<void> {
      std::string said = name;
      if (!r.PathValue("rate_id").empty()) said += " " + std::string(r.PathValue("rate_id"));
      w.header().Set("X-Route", said);
      w.Write(said);
      co_return;
    };
  };
  mux.Handle("GET /admin/per-diem-rates/{$}", route("list"));
  mux.Handle("POST /admin/per-diem-rates/{$}", route("create"));
  mux.Handle("GET /admin/per-diem-rates/{rate_id}", route("get"));
  mux.Handle("POST /admin/per-diem-rates/{rate_id}/retire", route("retire"));
}

// The rate routes behind a real server, with one client connection kept alive.
struct RateRoutesOverTheWire {
  static ServerOptions options(Mux& mux) {
    mountRates(mux);
    ServerOptions o;
    o.handler = [&mux](ResponseWriter& w, const Request& r) -> Task<void> {
      co_await mux.ServeHTTP(w, r);
    };
    o.ioThreads = 1;
    return o;
  }

  Mux mux;
  ServerThread server{options(mux)};
  Client client{server.port};
};

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kHTML = "text/html; charset=utf-8";

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* route = "";     // X-Route of a matched route
  const char* allow = "";     // for 405
  const char* location = "";  // for 301
  const char* contentType = "";
  const char* body = "";
};

// Every row goes over the wire, through the server, on one kept-alive connection.
TEST(MuxTest, AnswersTheRateRoutes) {
  const std::string moved = "<a href=\"/admin/per-diem-rates/\">Moved Permanently</a>.\n\n";
  const RouteCase cases[] = {
      {"GET", "/admin/per-diem-rates/", 200, "list", "", "", "", "list"},
      {"HEAD", "/admin/per-diem-rates/", 200, "list"},
      {"POST", "/admin/per-diem-rates/", 200, "create", "", "", "", "create"},
      {"GET", "/admin/per-diem-rates/?country=DE", 200, "list", "", "", "", "list"},
      {"GET", "/admin/per-diem-rates/PDR-1", 200, "get PDR-1", "", "", "", "get PDR-1"},
      {"HEAD", "/admin/per-diem-rates/PDR-1", 200, "get PDR-1"},
      {"POST", "/admin/per-diem-rates/PDR-1/retire", 200, "retire PDR-1", "", "", "",
       "retire PDR-1"},
      // Escapes inside a segment: decoded in the value; %2F does not split.
      {"GET", "/admin/per-diem-rates/PDR%2D1", 200, "get PDR-1", "", "", "", "get PDR-1"},
      {"GET", "/admin/per-diem-rates/a%2Fb", 200, "get a/b", "", "", "", "get a/b"},
      {"POST", "/admin/per-diem-rates/a%2Fb/retire", 200, "retire a/b", "", "", "", "retire a/b"},
      {"GET", "/admin/per%2Ddiem-rates/", 200, "list", "", "", "", "list"},
      {"GET", "/admin/per-diem-rates/%2E%2E", 200, "get ..", "", "", "", "get .."},

      // A path some route takes, with another method.
      {"PUT", "/admin/per-diem-rates/", 405, "", "GET, HEAD, POST", "", kPlain,
       "Method Not Allowed\n"},
      {"DELETE", "/admin/per-diem-rates/PDR-1", 405, "", "GET, HEAD", "", kPlain,
       "Method Not Allowed\n"},
      {"POST", "/admin/per-diem-rates/PDR-1", 405, "", "GET, HEAD", "", kPlain,
       "Method Not Allowed\n"},
      {"GET", "/admin/per-diem-rates/PDR-1/retire", 405, "", "POST", "", kPlain,
       "Method Not Allowed\n"},
      {"POST", "/admin/per-diem-rates/retire", 405, "", "GET, HEAD", "", kPlain,
       "Method Not Allowed\n"},
      // Counted with the slash added, but no redirect for a method the slashed path refuses.
      {"PUT", "/admin/per-diem-rates", 405, "", "GET, HEAD, POST", "", kPlain,
       "Method Not Allowed\n"},

      // Paths no route takes.
      {"GET", "/admin/per-diem-rates/PDR-1/", 404, "", "", "", kPlain, "404 page not found\n"},
      {"POST", "/admin/per-diem-rates/PDR-1/retire/", 404, "", "", "", kPlain,
       "404 page not found\n"},
      {"GET", "/", 404, "", "", "", kPlain, "404 page not found\n"},
      {"GET", "/admin/", 404, "", "", "", kPlain, "404 page not found\n"},
      {"HEAD", "/nowhere", 404, "", "", "", kPlain, ""},

      // The slash added: the query comes along; a body only for GET, a type for GET and HEAD.
      {"GET", "/admin/per-diem-rates", 301, "", "", "/admin/per-diem-rates/", kHTML, moved.c_str()},
      {"GET", "/admin/per-diem-rates?country=DE&active_only=true", 301, "", "",
       "/admin/per-diem-rates/?country=DE&active_only=true", kHTML,
       "<a href=\"/admin/per-diem-rates/?country=DE&amp;active_only=true\">Moved "
       "Permanently</a>.\n\n"},
      {"HEAD", "/admin/per-diem-rates", 301, "", "", "/admin/per-diem-rates/", kHTML},
      {"POST", "/admin/per-diem-rates", 301, "", "", "/admin/per-diem-rates/"},

      // Cleaned paths.
      {"GET", "/admin//per-diem-rates/", 301, "", "", "/admin/per-diem-rates/", kHTML,
       moved.c_str()},
      {"GET", "/admin/./per-diem-rates/?q=1", 301, "", "", "/admin/per-diem-rates/?q=1", kHTML,
       "<a href=\"/admin/per-diem-rates/?q=1\">Moved Permanently</a>.\n\n"},
      {"GET", "/admin/x/../per-diem-rates/PDR-1", 301, "", "", "/admin/per-diem-rates/PDR-1", kHTML,
       "<a href=\"/admin/per-diem-rates/PDR-1\">Moved Permanently</a>.\n\n"},
      {"GET", "/admin/per-diem-rates/PDR-1/..", 301, "", "", "/admin/per-diem-rates/", kHTML,
       moved.c_str()},
      {"POST", "/admin//per-diem-rates/PDR-1/retire", 301, "", "",
       "/admin/per-diem-rates/PDR-1/retire"},
      {"GET", "/../admin/per-diem-rates//", 301, "", "", "/admin/per-diem-rates/", kHTML,
       moved.c_str()},
      // A cleaned path that no route takes still redirects: cleaning comes first.
      {"GET", "/nowhere//x", 301, "", "", "/nowhere/x", kHTML,
       "<a href=\"/nowhere/x\">Moved Permanently</a>.\n\n"},
      // The target is escaped for HTML in the body; bytes beyond ASCII travel as %XX.
      {"GET", "/admin/per-diem-rates?q=<a>&b=\"c\"", 301, "", "",
       "/admin/per-diem-rates/?q=<a>&b=\"c\"", kHTML,
       "<a href=\"/admin/per-diem-rates/?q=&lt;a&gt;&amp;b=&#34;c&#34;\">Moved "
       "Permanently</a>.\n\n"},
      {"POST", "/admin//\xc3\xa4", 301, "", "", "/admin/%C3%A4"},
  };

  RateRoutesOverTheWire wire;
  Client& c = wire.client;
  for (const RouteCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    ASSERT_TRUE(c.Send(std::string(tc.method) + " " + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const bool head = std::string_view(tc.method) == "HEAD";
    auto r = c.Read(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(tc.status, r->status);
    EXPECT_EQ(tc.route, r->Field("X-Route").value_or(""));
    EXPECT_EQ(tc.allow, r->Field("Allow").value_or(""));
    EXPECT_EQ(tc.location, r->Field("Location").value_or(""));
    if (tc.route[0] == '\0') {
      EXPECT_EQ(tc.contentType, r->Field("Content-Type").value_or(""));
    }
    const bool plain = std::string_view(tc.contentType) == kPlain;
    EXPECT_EQ(plain ? "nosniff" : "", r->Field("X-Content-Type-Options").value_or(""));
    EXPECT_EQ(tc.body, r->body);
    if (head) {
      EXPECT_NE(std::nullopt, r->Field("Content-Length"));  // the length a GET would get
    }
  }
}

// A HEAD answer is the GET answer without its body: the same status line and fields, the
// Content-Length included, so that a client keeping the connection can tell where the next
// response begins.
TEST(MuxTest, HeadIsAnsweredAsGetWithoutTheBody) {
  RateRoutesOverTheWire wire;
  Client& c = wire.client;
  auto exchange = [&](std::string_view method, std::string_view target) {
    EXPECT_TRUE(
        c.Send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    return c.Read(method == "HEAD");
  };
  const char* targets[] = {
      "/admin/per-diem-rates",               // 301, slash added
      "/admin/per-diem-rates?q=<a>&b=1",     // 301, query kept and escaped in the body
      "/admin//per-diem-rates/PDR-1",        // 301, cleaned
      "/admin/per-diem-rates/PDR-1",         // a route
      "/admin/per-diem-rates/PDR-1/",        // 404
      "/admin/per-diem-rates/PDR-1/retire",  // 405
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    auto get = exchange("GET", target);
    auto head = exchange("HEAD", target);
    ASSERT_TRUE(get && head);
    EXPECT_EQ(get->statusLine, head->statusLine);
    auto withoutDate = [](std::vector<std::pair<std::string, std::string>> fields) {
      std::erase_if(fields, [](const auto& f) { return f.first == "Date"; });
      return fields;
    };
    EXPECT_EQ(withoutDate(get->fields), withoutDate(head->fields));
    ASSERT_FALSE(get->body.empty());
    EXPECT_EQ(std::to_string(get->body.size()), head->Field("Content-Length").value_or("none"));
    EXPECT_EQ("", head->body);
    EXPECT_TRUE(head->raw.ends_with("\r\n\r\n"));
  }
  // Nothing of a HEAD body was sent: the next answer on the connection begins where it should.
  auto after = exchange("GET", "/admin/per-diem-rates/PDR-2");
  ASSERT_TRUE(after);
  EXPECT_EQ("get PDR-2", after->body);
}

// A malformed pattern is a programming error: registering it names it and aborts.
TEST(MuxDeathTest, MalformedPatternsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, const char*> cases[] = {
      {" /a", "empty method"},
      {"GET ", "path must begin with \"/\""},
      {"GET a/b", "path must begin with \"/\""},
      {"", "path must begin with \"/\""},
      {"GET /a/{$}/b", "\\{\\$\\} not at the end"},
      {"GET /{$}x", "bad wildcard"},
      {"GET /{}", "bad wildcard"},
      {"GET /{x", "bad wildcard"},
      {"GET /a/{x}/b/{x}", "duplicate wildcard name"},
      {"GET /a/", "a trailing slash needs \\{\\$\\}"},
      {"GET /", "a trailing slash needs \\{\\$\\}"},
      {"GET /a//b", "empty segment"},
      {"GET /a%zz", "bad escape"},
      {"GET /a/b%2", "bad escape"},
  };
  for (const auto& [pattern, why] : cases) {
    SCOPED_TRACE(pattern);
    EXPECT_DEATH(
        {
          Mux mux;
          mux.Handle(pattern, [](ResponseWriter&, const Request&) -> Task<void> { co_return; });
        },
        std::string("http: invalid pattern .*: ") + why);
  }
}

// The handler's view of a routed request, without a server in between.
struct Routed {
  int status = 0;
  std::string body;
  std::string route;  // as the mux told the writer
};

Routed serve(const Mux& mux, std::string method, std::string path, Context ctx = {}) {
  Message m;
  m.method = std::move(method);
  m.path = std::move(path);
  m.target = m.path;
  ResponseWriter w;
  RunNow(mux.ServeHTTP(w, Request(m, std::move(ctx))));
  return Routed{w.statusCode(), w.bodyBytes(), std::string(w.route())};
}

TEST(MuxTest, LiteralSegmentsWinOverWildcardsWhateverTheOrder) {
  for (bool wildcardFirst : {true, false}) {
    SCOPED_TRACE(wildcardFirst);
    Mux mux;
    auto wild = [](ResponseWriter& w, const Request& r) -> Task<void> {
      w.Write("wild " + std::string(r.PathValue("x")));
      co_return;
    };
    auto lit = [](ResponseWriter& w, const Request&) -> Task<void> {
      w.Write("literal");
      co_return;
    };
    if (wildcardFirst) mux.Handle("GET /a/{x}", wild);
    mux.Handle("GET /a/b", lit);
    if (!wildcardFirst) mux.Handle("GET /a/{x}", wild);
    EXPECT_EQ("literal", serve(mux, "GET", "/a/b").body);
    EXPECT_EQ("wild c", serve(mux, "GET", "/a/c").body);
  }
}

// The pattern the mux names for a request, and tells the writer as it serves it, is the one
// whose handler it runs, and none where it answers itself (404, 405, a redirect): the counts
// by route rely on it.
TEST(MuxTest, PatternNamesTheRouteThatServes) {
  Mux mux;
  mountRates(mux);
  struct {
    std::string method, path, pattern;
  } cases[] = {
      {"GET", "/admin/per-diem-rates/", "GET /admin/per-diem-rates/{$}"},
      {"POST", "/admin/per-diem-rates/", "POST /admin/per-diem-rates/{$}"},
      {"GET", "/admin/per-diem-rates/PDR-1", "GET /admin/per-diem-rates/{rate_id}"},
      {"HEAD", "/admin/per-diem-rates/PDR-1", "GET /admin/per-diem-rates/{rate_id}"},
      {"POST", "/admin/per-diem-rates/PDR-1/retire", "POST /admin/per-diem-rates/{rate_id}/retire"},
      {"DELETE", "/admin/per-diem-rates/PDR-1", ""},        // 405
      {"GET", "/admin/per-diem-rates", ""},                 // 301 to the slash
      {"GET", "/admin/per-diem-rates/./PDR-1", ""},         // 301 to the cleaned path
      {"GET", "/admin/per-diem-rates/PDR-1/retire/x", ""},  // 404
      {"GET", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Message m;
    m.method = c.method;
    m.path = c.path;
    m.target = m.path;
    EXPECT_EQ(c.pattern, mux.Pattern(Request(m, Context())));
    const Routed served = serve(mux, c.method, c.path);
    EXPECT_EQ(c.pattern, served.route);
    if (c.pattern.empty())
      EXPECT_NE(200, served.status);
    else
      EXPECT_EQ(200, served.status);
  }
}

// Literal routes beside the rate routes, registered after them as the table routes are: they
// take their paths from {rate_id} for every method they have, HEAD through GET included, and
// only their own methods; the wildcard routes keep every other segment.
TEST(MuxTest, LiteralRoutesBesideTheRateRoutesTakeTheirPathsFromTheWildcard) {
  Mux mux;
  mountRates(mux);
  auto route = [](std::string name) {
    return [name](ResponseWriter& w, const Request&) -> Task<void> {
      w.Write(name);
      co_return;
    };
  };
  mux.Handle("GET /admin/per-diem-rates/in-force", route("in-force"));
  mux.Handle("GET /admin/per-diem-rates/tables", route("export"));
  mux.Handle("POST /admin/per-diem-rates/tables", route("import"));
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET", "/admin/per-diem-rates/in-force", 200, "in-force", ""},
      {"HEAD", "/admin/per-diem-rates/in-force", 200, "in-force", ""},
      {"GET", "/admin/per-diem-rates/in%2Dforce", 200, "in-force", ""},
      {"POST", "/admin/per-diem-rates/in-force", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/admin/per-diem-rates/tables", 200, "export", ""},
      {"POST", "/admin/per-diem-rates/tables", 200, "import", ""},
      {"PUT", "/admin/per-diem-rates/tables", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/admin/per-diem-rates/In-Force", 200, "get In-Force", ""},
      {"GET", "/admin/per-diem-rates/PDR-1", 200, "get PDR-1", ""},
      {"POST", "/admin/per-diem-rates/tables/retire", 200, "retire tables", ""},
      {"GET", "/admin/per-diem-rates/in-force/", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Message m;
    m.method = c.method;
    m.path = c.path;
    m.target = m.path;
    ResponseWriter w;
    RunNow(mux.ServeHTTP(w, Request(m, Context())));
    EXPECT_EQ(c.status, w.statusCode());
    EXPECT_EQ(c.body, w.bodyBytes());
    EXPECT_EQ(std::string(c.allow), std::string(w.header().Get("Allow").value_or("")));
  }
}

TEST(MuxTest, PathValuesAndContextReachTheHandler) {
  struct key {};
  Mux mux;
  mux.Handle(
      "GET /r/{first}/x/{second}/{$}", [](ResponseWriter& w, const Request& r) -> Task<void> {
        const auto* v = std::any_cast<std::string>(r.ctx().Value<key>());
        w.Write(std::string(r.PathValue("first")) + "|" + std::string(r.PathValue("second")) + "|" +
                std::string(r.PathValue("third")) + "|" + (v ? *v : "none"));
        co_return;
      });
  const Context ctx = Context().WithValue<key>(std::string("alice"));
  EXPECT_EQ("a b|%zz||alice", serve(mux, "GET", "/r/a%20b/x/%zz/", ctx).body);
  EXPECT_EQ(404, serve(mux, "GET", "/r/a/x/").status);  // a wildcard needs a segment
}

TEST(MuxTest, PatternWithoutMethodTakesEveryMethod) {
  Mux mux;
  mux.Handle("/any/{$}", [](ResponseWriter& w, const Request& r) -> Task<void> {
    w.Write(r.method());
    co_return;
  });
  mux.Handle("GET /any/{$}", [](ResponseWriter& w, const Request&) -> Task<void> {
    w.Write("get route");
    co_return;
  });
  EXPECT_EQ("PUT", serve(mux, "PUT", "/any/").body);
  EXPECT_EQ("get route", serve(mux, "GET", "/any/").body);
  EXPECT_EQ("get route", serve(mux, "HEAD", "/any/").body);
}

TEST(MuxTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../..", "/"},
      {"/../a", "/a"},
      {"/a/../../b/", "/b/"},
      {"/...", "/..."},
      {"/a/%2e%2e", "/a/%2e%2e"},  // escaped dots are no dots here
      {"/a//b/./c/../d/", "/a/b/d/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(want, CleanPath(in));
  }
}

}  // namespace
}  // namespace tarvex::platform::http
