#include "principal/principal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.h"
#include "testing/task_testing.h"

namespace tarvex::principal {
namespace {

namespace http = platform::http;

struct NameKey {};

// The router behind the wrapper: records that it ran and with which name.
struct Next {
  int calls = 0;
  std::optional<std::string> name;
};

Caller callerFor(Next& next, std::shared_ptr<LocalNames> names = nullptr, CallerHooks hooks = {}) {
  auto handler = [&next](http::ResponseWriter& w, const http::Request& r) -> platform::Task<void> {
    ++next.calls;
    const std::any* v = r.ctx().Value<NameKey>();
    next.name = v ? std::optional(*std::any_cast<std::string>(v)) : std::nullopt;
    w.WriteHeader(200);
    co_return;
  };
  auto attach = [](const platform::Context& ctx, std::string name) {
    return ctx.WithValue<NameKey>(std::move(name));
  };
  if (!names) return Caller(handler, attach, std::move(hooks));
  return Caller(handler, attach, std::move(hooks), std::move(names));
}

http::Message request(std::string method, std::string host) {
  http::Message m;
  m.method = std::move(method);
  m.target = m.path = "/admin/per-diem-rates/";
  m.header.Add("Host", host);
  m.remote = {"127.0.0.1", 40000};
  m.local = {"127.0.0.1", 8080};
  return m;
}

void expectRefused(const http::ResponseWriter& w, std::string_view why) {
  EXPECT_EQ(403, w.statusCode());
  EXPECT_EQ(std::optional<std::string_view>("application/json"), w.headers().Get("Content-Type"));
  EXPECT_EQ(std::optional<std::string_view>("close"), w.headers().Get("Connection"));
  EXPECT_EQ("{\"error\":\"" + std::string(why) + "\"}\n", w.bodyBytes());
}

TEST(CallerHeadGuard, RefusesForeignHostsAndCrossSiteWritesWithTheEnvelope) {
  Next next;
  const Caller caller = callerFor(next);
  const http::HeadGuard guard = caller.HeadGuard();

  http::ResponseWriter w;
  const http::Message rebound = request("GET", "evil.example:8080");
  EXPECT_TRUE(guard(w, http::Request(rebound, {})));
  expectRefused(w, R"(forbidden: host \"evil.example\" is not this machine)");

  http::ResponseWriter w2;
  http::Message form = request("POST", "127.0.0.1:8080");
  form.header.Add("Sec-Fetch-Site", "cross-site");
  EXPECT_TRUE(guard(w2, http::Request(form, {})));
  expectRefused(w2, R"(forbidden: cross-site request refused (Sec-Fetch-Site \"cross-site\"))");

  // What curl sends passes untouched.
  http::ResponseWriter w3;
  const http::Message curl = request("POST", "localhost:8080");
  EXPECT_FALSE(guard(w3, http::Request(curl, {})));
  EXPECT_FALSE(w3.wroteHeader());
  EXPECT_EQ(0, next.calls);
}

TEST(CallerHeadGuard, NamesOfTheHostsFileAreThisMachine) {
  const auto path =
      std::filesystem::temp_directory_path() / ("tarvex-hosts-" + std::to_string(::getpid()));
  std::ofstream(path) << "127.0.0.1 localhost\n127.0.1.1 tarvex-box.example tarvex-box\n"
                      << "192.0.2.7 elsewhere\n";
  Next next;
  const Caller caller = callerFor(next, std::make_shared<LocalNames>(path.string()));
  const http::HeadGuard guard = caller.HeadGuard();
  for (const auto& [host, served] :
       {std::pair{"TARVEX-BOX:8080", true}, std::pair{"tarvex-box.example", true},
        std::pair{"elsewhere:8080", false}}) {
    http::ResponseWriter w;
    const http::Message m = request("GET", host);
    EXPECT_EQ(!served, guard(w, http::Request(m, {}))) << host;
  }
  std::filesystem::remove(path);
}

TEST(CallerHandler, RefusesAConnectionOffLoopback) {
  Next next;
  const Caller caller = callerFor(next);
  const platform::Context base = caller.ConnContext()({"10.0.0.1", 8080}, {"10.0.0.2", 40000});
  for (const char* method : {"GET", "POST"}) {
    http::ResponseWriter w;
    const http::Message m = request(method, "10.0.0.1:8080");
    platform::RunNow(caller.Handler()(w, http::Request(m, base)));
    expectRefused(w, kUnidentified);
  }
  EXPECT_EQ(0, next.calls);
}

TEST(CallerHandler, ReadsGoOnWithoutAPrincipalAndUnidentifiedWritesAreRefused) {
  Next next;
  const Caller caller = callerFor(next);
  // A loopback connection whose client socket does not exist: nobody owns it.
  const platform::Context base = caller.ConnContext()({"127.0.0.1", 1}, {"127.0.0.1", 2});

  http::ResponseWriter w;
  const http::Message get = request("GET", "127.0.0.1:1");
  platform::RunNow(caller.Handler()(w, http::Request(get, base)));
  EXPECT_EQ(200, w.statusCode());
  EXPECT_EQ(1, next.calls);
  EXPECT_EQ(std::nullopt, next.name);

  http::ResponseWriter w2;
  const http::Message post = request("POST", "127.0.0.1:1");
  platform::RunNow(caller.Handler()(w2, http::Request(post, base)));
  expectRefused(w2, kUnidentified);
  EXPECT_EQ(1, next.calls);
}

// The service's hooks: a request it names besides POST is looked up like a write (and refused
// when its caller cannot be found), and every refusal is heard with its kind.
TEST(CallerHooks, NameWhatTheServiceAsksAndHearEveryRefusal) {
  Next next;
  std::vector<Refusal> heard;
  const Caller caller =
      callerFor(next, nullptr,
                {.alsoNamed = [](const http::Request& r) { return r.header("Accept").has_value(); },
                 .refused = [&heard](Refusal kind) { heard.push_back(kind); }});
  const platform::Context nobody = caller.ConnContext()({"127.0.0.1", 1}, {"127.0.0.1", 2});
  const platform::Context remote = caller.ConnContext()({"10.0.0.1", 8080}, {"10.0.0.2", 4000});

  http::ResponseWriter plainRead;
  const http::Message get = request("GET", "127.0.0.1:1");
  platform::RunNow(caller.Handler()(plainRead, http::Request(get, nobody)));
  EXPECT_EQ(200, plainRead.statusCode());

  http::ResponseWriter page;
  http::Message pageRead = request("GET", "127.0.0.1:1");
  pageRead.header.Add("Accept", "text/html");
  platform::RunNow(caller.Handler()(page, http::Request(pageRead, nobody)));
  expectRefused(page, kUnidentified);

  http::ResponseWriter off;
  platform::RunNow(caller.Handler()(off, http::Request(get, remote)));
  http::ResponseWriter rebound;
  EXPECT_TRUE(caller.HeadGuard()(rebound, http::Request(request("GET", "evil.example"), {})));
  http::ResponseWriter crossSite;
  http::Message form = request("POST", "localhost");
  form.header.Add("Origin", "http://evil.example");
  EXPECT_TRUE(caller.HeadGuard()(crossSite, http::Request(form, {})));

  EXPECT_EQ((std::vector{Refusal::kUnidentified, Refusal::kOffLoopback, Refusal::kHost,
                         Refusal::kCrossSite}),
            heard);
  EXPECT_EQ(1, next.calls);
}

}  // namespace
}  // namespace tarvex::principal
