// The HTTP API of the running binary: exact answers over a real socket, on the in-memory and
// the PostgreSQL backend alike, the caller's identity taken from the connection, and the
// relational placeholder's refusals.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "platform/base/datetime.h"

namespace tarvex::e2e {
namespace {

constexpr std::string_view kRates = "/admin/per-diem-rates/";
const std::string kEmptyList =
    "{\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},\"rates\":[]}\n";
const std::string kOverlap =
    "{\"error\":\"per_diem_rate: overlaps an existing active range for (country, city)\"}\n";
const std::string kNotFound = "{\"error\":\"per_diem_rate: not found\"}\n";
const std::string kPlaceholder =
    "{\"error\":\"postgres store is a skeleton; use NewMemory for now\"}\n";
const std::string kForbidden =
    "{\"error\":\"forbidden: callers are identified only on the loopback interface\"}\n";

const std::string kCreateBerlin =
    R"({"country":"DE","city":"Berlin","currency":"EUR","full_day":"28.00",)"
    R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
    R"("valid_from":"2024-01-01T00:00:00+01:00","source_regulation":"BRKG § 6 <Anlage> & more"})";

const std::string kCreateParisForm =
    "country=FR&currency=EUR&full_day=30.00&partial_day_min8h=20.00&arrival_day=20.00"
    "&departure_day=20.00&valid_from=2024-02-01&valid_to=2024-12-31"
    "&source_regulation=D%C3%A9cret+n%C2%B0+2006-781";

std::string myName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

// The rate of `kCreateBerlin` as the service writes it, "created_at" masked.
std::string berlin(std::string_view id, std::string_view validTo = "") {
  std::string r =
      "{\"rate_id\":\"" + std::string(id) +
      "\",\"country\":\"DE\",\"city\":\"Berlin\",\"currency\":\"EUR\","
      "\"full_day\":\"28.00\",\"partial_day_min8h\":\"14.00\",\"arrival_day\":\"14.00\","
      "\"departure_day\":\"14.00\",\"valid_from\":\"2024-01-01T00:00:00+01:00\",";
  if (!validTo.empty()) r += "\"valid_to\":\"" + std::string(validTo) + "\",";
  return r +
         "\"source_regulation\":\"BRKG § 6 \\u003cAnlage\\u003e \\u0026 more\","
         "\"created_by\":\"" +
         myName() + "\",\"created_at\":\"*\"}";
}

// The rate of `kCreateParisForm`, "created_at" masked.
std::string paris(std::string_view id) {
  return "{\"rate_id\":\"" + std::string(id) +
         "\",\"country\":\"FR\",\"currency\":\"EUR\",\"full_day\":\"30.00\","
         "\"partial_day_min8h\":\"20.00\",\"arrival_day\":\"20.00\",\"departure_day\":\"20.00\","
         "\"valid_from\":\"2024-02-01T00:00:00Z\",\"valid_to\":\"2024-12-31T00:00:00Z\","
         "\"source_regulation\":\"Décret n° 2006-781\",\"created_by\":\"" +
         myName() + "\",\"created_at\":\"*\"}";
}

std::string record(const std::string& rate) { return "{\"rate\":" + rate + "}\n"; }

// `body` with the value of every "created_at" replaced by "*"; the values go to `seen`.
std::string maskCreatedAt(const std::string& body, std::vector<std::string>* seen = nullptr) {
  const std::string key = "\"created_at\":\"";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = body.find(key, from)) != std::string::npos;) {
    std::size_t start = at + key.size(), end = body.find('"', start);
    if (end == std::string::npos) break;
    if (seen) seen->push_back(body.substr(start, end - start));
    out += body.substr(from, start - from) + "*";
    from = end;
  }
  return out + body.substr(from);
}

void expectJSON(const Response& r, int status, const std::string& body) {
  EXPECT_EQ(status, r.status) << r.raw;
  EXPECT_EQ(std::optional<std::string>("application/json"), r.Field("Content-Type"));
  EXPECT_EQ(std::optional(std::to_string(r.body.size())), r.Field("Content-Length"));
  EXPECT_EQ(body, maskCreatedAt(r.body));
}

// One tarvex on an empty register.
class ServiceBase : public ::testing::Test {
 protected:
  virtual std::vector<std::string> storeArgs() const = 0;
  // When true, the service runs in a network of the test's own, listening on all of it.
  virtual bool isolated() const { return false; }

  void SetUp() override {
    if (isolated()) {
      auto made = IsolatedNetwork::Make();
      if (!made && Is(made.error(), ErrNetworkNotPermitted))
        GTEST_SKIP() << made.error().text() << "; run as root to play a caller off loopback";
      ASSERT_TRUE(made.has_value()) << made.error().text();
      net = std::move(*made);
    }
    // Made here, on the test's own thread, which the test cluster's server must not outlive.
    const std::vector<std::string> store = storeArgs();
    bool ready = false;
    inNetwork([&] {
      port = FreePort();
      if (port == 0) return;
      std::vector<std::string> args{
          "-listen", isolated() ? "0.0.0.0:" + std::to_string(port) : LoopbackAddress(port)};
      args.insert(args.end(), store.begin(), store.end());
      tarvex.emplace(args);
      ready = tarvex->WaitReady(port);
    });
    ASSERT_NE(0, port);
    ASSERT_TRUE(tarvex->Started());
    ASSERT_TRUE(ready) << tarvex->Stdout() << tarvex->Stderr();
  }

  void TearDown() override {
    if (!tarvex) return;
    tarvex->Signal(SIGTERM);
    EXPECT_EQ(std::optional(0), tarvex->ExitCode()) << tarvex->Stderr();
  }

  // A request from 127.0.0.1, or from `source` to the same address when given.
  Response Do(std::string_view request, std::optional<std::string> source = std::nullopt) {
    Response r;
    inNetwork([&] {
      std::string to = source.value_or("127.0.0.1");
      r = Exchange(port, request, std::move(source), to);
    });
    return r;
  }

  // Runs `task` in the service's network: the test's own, or this host's loopback.
  void inNetwork(const std::function<void()>& task) {
    if (net)
      net->Run(task);
    else
      task();
  }

  std::unique_ptr<IsolatedNetwork> net;
  uint16_t port = 0;
  std::optional<Tarvex> tarvex;
};

// The cases every working backend answers alike.
class ServiceTest : public ServiceBase, public ::testing::WithParamInterface<Backend> {
 protected:
  std::vector<std::string> storeArgs() const override { return FreshRegister(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Backends, ServiceTest, kBackends, BackendName);

TEST_P(ServiceTest, EmptyListByteForByte) {
  Response r = Do(Get(kRates));
  EXPECT_EQ("HTTP/1.1 200 OK", r.statusLine);
  expectJSON(r, 200, kEmptyList);
  EXPECT_EQ(std::optional<std::string>("56"), r.Field("Content-Length"));
}

// A listing past 64 KiB of rates is streamed (chunked, no length) as the store yields it; its
// body is the one a buffered answer would have had, byte for byte. A small one keeps its length.
TEST_P(ServiceTest, LargeListIsStreamedAsTheSameBytes) {
  constexpr int kCount = 300;                              // about 120 KiB of rates
  std::vector<std::pair<std::string, std::string>> rates;  // id, JSON form
  for (int i = 0; i < kCount; ++i) {
    std::string in = kCreateBerlin;
    in.replace(in.find("Berlin"), 6, "City " + std::to_string(i));
    Response r = Do(PostJSON(kRates, in));
    ASSERT_EQ(201, r.status) << r.body;
    const std::string json = r.body.substr(8, r.body.size() - 8 - 2);  // {"rate":...}\n
    rates.emplace_back(*r.Field("Location"), json);
  }
  std::sort(rates.begin(), rates.end());  // by id, byte-wise
  std::string want = "{\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},\"rates\":[";
  for (std::size_t i = 0; i < rates.size(); ++i) want += (i ? "," : "") + rates[i].second;
  want += "]}\n";
  ASSERT_GT(want.size(), std::size_t{64 << 10});

  Response all = Do(Get(kRates));
  EXPECT_EQ(200, all.status);
  EXPECT_EQ(std::optional<std::string>("chunked"), all.Field("Transfer-Encoding"));
  EXPECT_FALSE(all.Field("Content-Length"));
  EXPECT_EQ(std::optional<std::string>("application/json"), all.Field("Content-Type"));
  EXPECT_EQ(want, all.body);

  Response head = Do("HEAD /admin/per-diem-rates/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("", head.body);

  Response old = Do("GET /admin/per-diem-rates/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(200, old.status);
  EXPECT_FALSE(old.Field("Transfer-Encoding"));
  EXPECT_EQ(std::optional<std::string>("close"), old.Field("Connection"));
  EXPECT_EQ(want, old.body);

  Response few = Do(Get("/admin/per-diem-rates/?country=FR"));
  EXPECT_EQ(kEmptyList.size() + 2, std::stoul(few.Field("Content-Length").value_or("0")));
}

TEST_P(ServiceTest, CreateGetListRetireRoundTrip) {
  const platform::DateTime before = platform::WallClock();
  Response created = Do(PostJSON(kRates, kCreateBerlin));
  const platform::DateTime after = platform::WallClock();
  expectJSON(created, 201, record(berlin("PDR-1")));

  // The creation instant is the service's wall clock, in its local offset.
  std::vector<std::string> stamps;
  maskCreatedAt(created.body, &stamps);
  ASSERT_EQ(1u, stamps.size());
  auto at = platform::ParseRFC3339(stamps[0]);
  ASSERT_TRUE(at.has_value()) << stamps[0];
  EXPECT_GE(at->seconds(), before.seconds() - 1) << stamps[0];
  EXPECT_LE(at->seconds(), after.seconds() + 1) << stamps[0];
  EXPECT_EQ(before.offset(), at->offset()) << stamps[0];

  Response got = Do(Get("/admin/per-diem-rates/PDR-1"));
  expectJSON(got, 200, record(berlin("PDR-1")));
  EXPECT_EQ(created.body, got.body);  // the same instant, too

  expectJSON(
      Do(Get(kRates)), 200,
      "{\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},\"rates\":[" + berlin("PDR-1") + "]}\n");

  expectJSON(Do(PostJSON("/admin/per-diem-rates/PDR-1/retire", R"({"valid_to":"2030-12-31"})")),
             200, record(berlin("PDR-1", "2030-12-31T00:00:00Z")));
  expectJSON(Do(PostForm("/admin/per-diem-rates/PDR-1/retire", "valid_to=2031-06-30")), 200,
             record(berlin("PDR-1", "2031-06-30T00:00:00Z")));

  expectJSON(Do(Get("/admin/per-diem-rates/?country=DE&active_only=true")), 200,
             "{\"filter\":{\"Country\":\"DE\",\"ActiveOnly\":true},\"rates\":[" +
                 berlin("PDR-1", "2031-06-30T00:00:00Z") + "]}\n");
  expectJSON(Do(Get("/admin/per-diem-rates/?country=de")), 200,
             "{\"filter\":{\"Country\":\"de\",\"ActiveOnly\":false},\"rates\":[]}\n");
}

TEST_P(ServiceTest, CreateFromAForm) {
  Response created = Do(PostForm(kRates, kCreateParisForm));
  expectJSON(created, 201, record(paris("PDR-1")));
  Response got = Do(Get("/admin/per-diem-rates/PDR-1"));
  expectJSON(got, 200, record(paris("PDR-1")));
  EXPECT_EQ(created.body, got.body);
}

TEST_P(ServiceTest, OverlapIsRefusedAndUsesNoId) {
  expectJSON(Do(PostJSON(kRates, kCreateBerlin)), 201, record(berlin("PDR-1")));
  expectJSON(Do(PostJSON(kRates, kCreateBerlin)), 409, kOverlap);
  expectJSON(Do(PostForm(kRates, kCreateParisForm)), 201, record(paris("PDR-2")));
  expectJSON(Do(Get(kRates)), 200,
             "{\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},\"rates\":[" + berlin("PDR-1") +
                 "," + paris("PDR-2") + "]}\n");
}

TEST_P(ServiceTest, RefusalsOfBadInputAndUnknownIds) {
  expectJSON(Do(PostJSON(kRates, R"({"country":"de"})")), 400,
             "{\"error\":\"country \\\"de\\\" must be ISO 3166-1 alpha-2 (two uppercase "
             "letters)\"}\n");
  expectJSON(Do(Get("/admin/per-diem-rates/PDR-1")), 404, kNotFound);
  expectJSON(Do(PostJSON("/admin/per-diem-rates/PDR-1/retire", R"({"valid_to":"2030-12-31"})")),
             404, kNotFound);
  Response bad = Do(PostJSON("/admin/per-diem-rates/PDR-1/retire", "{}"));
  EXPECT_EQ(400, bad.status);
  EXPECT_EQ(0u, bad.body.find("{\"error\":\"valid_to must be YYYY-MM-DD: ")) << bad.body;
  expectJSON(Do(Get(kRates)), 200, kEmptyList);  // no failure stored anything
}

// A request no route takes is still identified first, then answered by the router.
TEST_P(ServiceTest, UnroutedPathsReachTheRouter) {
  Response r = Do(Get("/elsewhere"));
  EXPECT_EQ(404, r.status) << r.raw;
  EXPECT_EQ("404 page not found\n", r.body);
  EXPECT_EQ(std::optional<std::string>("text/plain; charset=utf-8"), r.Field("Content-Type"));
}

class IsolatedServiceTest : public ServiceTest {
 protected:
  bool isolated() const override { return true; }
};
INSTANTIATE_TEST_SUITE_P(Backends, IsolatedServiceTest, kBackends, BackendName);

// A peer whose address is not a loopback one cannot be identified and is refused before
// routing, whatever it asks for. The caller is the test network's address outside 127.0.0.0/8.
TEST_P(IsolatedServiceTest, CallerFromANonLoopbackAddressIsForbidden) {
  for (const std::string& request : {Get(kRates), PostJSON(kRates, kCreateBerlin),
                                     Get("/elsewhere"), Get("/admin/per-diem-rates")}) {
    SCOPED_TRACE(request);
    expectJSON(Do(request, kOffLoopbackAddress), 403, kForbidden);
  }
  expectJSON(Do(Get(kRates)), 200, kEmptyList);  // the refused create stored nothing
}

// The placeholder, which -store postgres selects without a connection string, or with an
// empty one.
class PostgresServiceTest : public ServiceBase,
                            public ::testing::WithParamInterface<std::vector<std::string>> {
 protected:
  std::vector<std::string> storeArgs() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(
    Placeholder, PostgresServiceTest,
    ::testing::Values(std::vector<std::string>{"-store", "postgres"},
                      std::vector<std::string>{"-postgres", "", "-store", "postgres"}),
    [](const auto& p) { return p.param.size() == 2 ? "NoConninfo" : "EmptyConninfo"; });

TEST_P(PostgresServiceTest, EveryOperationThatReachesTheStoreFails) {
  expectJSON(Do(Get(kRates)), 500, kPlaceholder);
  expectJSON(Do(Get("/admin/per-diem-rates/?country=DE&active_only=true")), 500, kPlaceholder);
  expectJSON(Do(Get("/admin/per-diem-rates/PDR-1")), 500, kPlaceholder);
  expectJSON(Do(PostJSON(kRates, kCreateBerlin)), 500, kPlaceholder);
  expectJSON(Do(PostForm(kRates, kCreateParisForm)), 500, kPlaceholder);
  expectJSON(Do(PostJSON("/admin/per-diem-rates/PDR-1/retire", R"({"valid_to":"2030-12-31"})")),
             400, kPlaceholder);

  // What fails before the store keeps its own answer.
  expectJSON(Do(PostForm(kRates, "country=de")), 400,
             "{\"error\":\"country \\\"de\\\" must be ISO 3166-1 alpha-2 (two uppercase "
             "letters)\"}\n");
  Response bad = Do(PostForm("/admin/per-diem-rates/PDR-1/retire", "valid_to=31.12.2030"));
  EXPECT_EQ(400, bad.status);
  EXPECT_EQ(0u, bad.body.find("{\"error\":\"valid_to must be YYYY-MM-DD: ")) << bad.body;

  EXPECT_EQ(std::string::npos, tarvex->Stdout().find("using in-memory store"));
  EXPECT_NE(std::string::npos, tarvex->Stdout().find("\"store\":\"postgres\"}"));
}

}  // namespace
}  // namespace tarvex::e2e
