// What a web page could send in the user's name, refused by the running binary before anything
// is read or changed, on either backend; and what curl and scripts send, served as ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"

namespace tarvex::e2e::refusals {
namespace {

// Runs one tarvex process per test on an empty register and plays browser and script requests to
// it as raw HTTP text. A request is put together by request(), sent with Exchange(), and its
// status, headers and body are compared with the expected answer; a listing afterwards shows
// whether the register changed. The larger test takes its requests from a table whose order
// matters, then ends the process to read its log. The other holds a connection open by hand to
// watch a body that is announced but not sent.
constexpr std::string_view kRates = "/admin/per-diem-rates/";
const std::string kEmptyList =
    "{\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},\"rates\":[]}\n";
// Each POST of the table sends this same rate, so once it is stored a further create that passes
// the refusal checks meets the overlap and gets 409 instead of 403.
const std::string kForm =
    "country=DE&currency=EUR&full_day=1.00&partial_day_min8h=1.00&arrival_day=1.00"
    "&departure_day=1.00&valid_from=2024-01-01&source_regulation=x";

// This machine's name, when its hosts file maps it to a loopback address (Debian's does).
std::optional<std::string> loopbackHostname() {
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname cuts
  // it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    // Without a '#', find gives npos and substr keeps the whole line; a blank or comment-only line
    // then fails at the address below and is skipped.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string addr, n;
    if (!(fields >> addr) || !(addr.starts_with("127.") || addr == "::1")) continue;
    while (fields >> n)
      if (n == name) return std::string(name);
  }
  return std::nullopt;
}

// Adds no Host of its own, so a case can leave it out. The fields go out as given, which lets a
// case send a Host or Origin that an HTTP client would not.
std::string request(std::string_view method, std::string_view target,
                    const std::vector<std::string>& fields, std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const std::string& f : fields) r += f + "\r\n";
  r += "Connection: close\r\n";
  if (method == "POST")
    r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// The new register for each test is what makes the ids predictable: the first rate stored is
// PDR-1.
class BrowserRefusalTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Comes first because the PostgreSQL cluster's server ends with the thread that started it, so
    // it has to be started from the test's main thread.
    const std::vector<std::string> store = FreshRegister(GetParam());
    port = FreePort();
    ASSERT_NE(0, port);
    std::vector<std::string> args{"-listen", LoopbackAddress(port)};
    args.insert(args.end(), store.begin(), store.end());
    tarvex.emplace(args);
    ASSERT_TRUE(tarvex->WaitReady(port)) << tarvex->Stdout() << tarvex->Stderr();
  }

  void TearDown() override {
    tarvex->Signal(SIGTERM);
    EXPECT_EQ(std::optional(0), tarvex->ExitCode()) << tarvex->Stderr();
  }

  std::string self() const { return "127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;
  std::optional<Tarvex> tarvex;
};
INSTANTIATE_TEST_SUITE_P(Backends, BrowserRefusalTest, kBackends, BackendName);

// Each request against its answer; the register is listed after every one, so a refused
// request that changed anything shows at once.
TEST_P(BrowserRefusalTest, RawRequestsAgainstTheirVerdicts) {
  const std::string me = self();
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> fields;
    int status;
    std::string body;  // of a refusal; empty: not looked at
  };
  // The accepted create must stay first: the listing after each case expects PDR-1, and the 409 of
  // the same-origin page needs a rate to overlap. In "rebound write" Origin and Host agree and the
  // fetch is same-origin, so only the host name can cause the 403.
  std::vector<Case> cases = {
      {"curl's create", "POST", {"Host: " + me}, 201, ""},
      {"cross-site form",
       "POST",
       {"Host: " + me, "Origin: http://evil.example:8000", "Sec-Fetch-Site: cross-site"},
       403,
       "{\"error\":\"forbidden: cross-site request refused (Sec-Fetch-Site "
       "\\\"cross-site\\\")\"}\n"},
      {"same-site page", "POST", {"Host: localhost", "Sec-Fetch-Site: same-site"}, 403, ""},
      {"sandboxed page",
       "POST",
       {"Host: " + me, "Origin: null"},
       403,
       "{\"error\":\"forbidden: cross-site request refused (Origin \\\"null\\\" is not "
       "\\\"http://" +
           me + "\\\")\"}\n"},
      {"another port of this machine",
       "POST",
       {"Host: " + me, "Origin: http://127.0.0.1:1"},
       403,
       ""},
      {"rebound read",
       "GET",
       {"Host: evil.example:" + std::to_string(port)},
       403,
       "{\"error\":\"forbidden: host \\\"evil.example\\\" is not this machine\"}\n"},
      {"rebound write",
       "POST",
       {"Host: EVIL.example", "Origin: http://EVIL.example", "Sec-Fetch-Site: same-origin"},
       403,
       ""},
      {"same-origin page",
       "POST",
       {"Host: " + me, "Origin: http://" + me, "Sec-Fetch-Site: same-origin"},
       409,
       ""},
      {"cross-site read", "GET", {"Host: [::1]:1", "Sec-Fetch-Site: cross-site"}, 200, ""},
      {"typed address", "GET", {"Host: FOO.localhost", "Sec-Fetch-Site: none"}, 200, ""},
      {"no Host: the server's own 400, as ever", "GET", {}, 400, ""},
  };
  // Port 8080 need not be the service's own: the host check looks at the name alone, as with
  // "[::1]:1" above.
  if (auto host = loopbackHostname())
    cases.push_back({"this machine's name", "GET", {"Host: " + *host + ":8080"}, 200, ""});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r =
        Exchange(port, request(c.method, kRates, c.fields, c.method == "POST" ? kForm : ""));
    EXPECT_EQ(c.status, r.status) << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(std::optional<std::string>("close"), r.Field("Connection"));
      EXPECT_EQ(std::optional<std::string>("application/json"), r.Field("Content-Type"));
    }
    if (!c.body.empty()) {
      EXPECT_EQ(c.body, r.body);
    }
    // Only curl's create made a rate (the same-origin page's overlaps it).
    const Response list = Exchange(port, request("GET", kRates, {"Host: localhost"}));
    // A second stored rate would be PDR-2, so its absence shows that neither a refusal nor the 409
    // added one.
    EXPECT_NE(std::string::npos, list.body.find("\"rate_id\":\"PDR-1\"")) << list.body;
    EXPECT_EQ(std::string::npos, list.body.find("PDR-2")) << list.body;
  }

  // Ended here, before TearDown, so that standard error is complete when searched; TearDown then
  // signals and asks for the exit code again, and expects the same 0.
  tarvex->Signal(SIGTERM);
  ASSERT_EQ(std::optional(0), tarvex->ExitCode());
  // The text stops before the port number, which is the client's and differs between runs.
  EXPECT_NE(std::string::npos, tarvex->Stderr().find("tarvex: refused POST from 127.0.0.1 port "))
      << tarvex->Stderr();
  EXPECT_NE(std::string::npos, tarvex->Stderr().find(": forbidden: host \"evil.example\" is not "
                                                     "this machine\n"))
      << tarvex->Stderr();
}

// A refused request's body is never read: one that waits for "100 Continue" gets the refusal
// instead, and the connection closes.
TEST_P(BrowserRefusalTest, RefusedBeforeTheBodyIsRead) {
  // Announces 1,000,000 bytes but sends none, so a server that waited for the body could not
  // answer in time.
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("POST /admin/per-diem-rates/ HTTP/1.1\r\nHost: " + self() +
                     "\r\nSec-Fetch-Site: cross-site\r\nExpect: 100-continue\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 1000000\r\n\r\n"));
  c.WaitClosed(kAnswerWithin);
  const Response r = ParseReceived(c.pending());
  EXPECT_EQ(403, r.status) << c.pending();
  EXPECT_EQ(std::string::npos, c.pending().find("100 Continue")) << c.pending();
  EXPECT_EQ(kEmptyList, Exchange(port, request("GET", kRates, {"Host: localhost"})).body);
}

}  // namespace
}  // namespace tarvex::e2e::refusals
