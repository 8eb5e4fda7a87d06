#include "principal/guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::principal {
namespace {

using platform::http::Message;
using platform::http::Request;

constexpr std::string_view kPort = "8080";

// What a request of the table carries, and whether the guard must let it through.
struct HostCase {
  std::optional<std::string> host;  // the Host field, nullopt for none
  bool thisMachine;
};
struct OriginCase {
  std::string label;
  // The Origin field for a request whose Host is `host`; nullopt for none.
  std::optional<std::string> (*make)(const std::optional<std::string>& host);
  bool sameOrigin;  // the browser says the page is the request's own
};
struct SiteCase {
  std::optional<std::string> value;
  bool sameOrigin;
};

const std::vector<HostCase> kHosts = {
    {"localhost:8080", true},  {"127.0.0.1:8080", true},     {"[::1]:8080", true},
    {"tarvex-box:8080", true}, {"FOO.LOCALHOST:8080", true}, {"evil.example:8080", false},
    {std::nullopt, true},  // no Host: served as ever
};

const std::vector<OriginCase> kOrigins = {
    {"absent", [](const std::optional<std::string>&) { return std::optional<std::string>(); },
     true},
    {"same",
     [](const std::optional<std::string>& h) {
       return std::optional<std::string>("http://" + h.value_or("127.0.0.1:8080"));
     },
     true},
    {"other",
     [](const std::optional<std::string>&) {
       return std::optional<std::string>("http://evil.example:8080");
     },
     false},
    {"null", [](const std::optional<std::string>&) { return std::optional<std::string>("null"); },
     false},
    {"other port",
     [](const std::optional<std::string>& h) {
       const std::string host = h.value_or("127.0.0.1:8080");
       return std::optional<std::string>("http://" + host.substr(0, host.rfind(':')) + ":9090");
     },
     false},
};

const std::vector<SiteCase> kSites = {
    {std::nullopt, true},  {"same-origin", true}, {"same-site", false},
    {"cross-site", false}, {"none", true},
};

Message message(std::string method, const std::optional<std::string>& host,
                const std::optional<std::string>& origin, const std::optional<std::string>& site) {
  Message m;
  m.method = std::move(method);
  m.target = m.path = "/admin/per-diem-rates/";
  if (host) m.header.Add("Host", *host);
  if (origin) m.header.Add("Origin", *origin);
  if (site) m.header.Add("Sec-Fetch-Site", *site);
  return m;
}

// Every combination of method, Host, Origin and Sec-Fetch-Site against its verdict: a Host
// that is not this machine is refused whatever the method; a write is refused when the
// browser says it comes from elsewhere, by either header. Without a Host, an Origin cannot be
// the request's own.
TEST(JudgeRequest, TableOfMethodsHostsOriginsAndFetchSites) {
  const HostNames names = HostNames::FromHostsFile("127.0.1.1\ttarvex-box\n");
  int refused = 0, served = 0;
  for (const std::string method : {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE", "PATCH"}) {
    const bool write = method != "GET" && method != "HEAD" && method != "OPTIONS";
    for (const HostCase& h : kHosts) {
      for (const OriginCase& o : kOrigins) {
        for (const SiteCase& s : kSites) {
          const std::optional<std::string> origin = o.make(h.host);
          const Message m = message(method, h.host, origin, s.value);
          // A same-origin form posted under a no-referrer policy carries "Origin: null".
          const bool nullFromItself = o.label == "null" && s.value == "same-origin";
          const bool originOK =
              (o.sameOrigin && (o.label != "same" || h.host.has_value())) || nullFromItself;
          const bool expectServed = h.thisMachine && (!write || (originOK && s.sameOrigin));
          const auto why = JudgeRequest(Request(m, {}), names);
          EXPECT_EQ(expectServed, !why.has_value())
              << method << " Host " << h.host.value_or("(none)") << ", Origin "
              << origin.value_or("(none)") << ", Sec-Fetch-Site " << s.value.value_or("(none)")
              << ": " << why.value_or("served");
          (why ? refused : served)++;
        }
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(served, 0);
}

TEST(JudgeRequest, TextsSayWhatWasRefusedAndWhy) {
  const HostNames none;
  struct Case {
    Message m;
    std::string want;
  };
  const std::vector<Case> cases = {
      {message("GET", "Evil.Example:8080", std::nullopt, std::nullopt),
       "forbidden: host \"Evil.Example\" is not this machine"},
      {message("GET", "[fe80::1", std::nullopt, std::nullopt),
       "forbidden: host \"[fe80::1\" is not this machine"},
      {message("POST", "127.0.0.1:8080", "http://evil.example", "cross-site"),
       "forbidden: cross-site request refused (Sec-Fetch-Site \"cross-site\")"},
      {message("POST", "127.0.0.1:8080", "null", std::nullopt),
       "forbidden: cross-site request refused (Origin \"null\" is not \"http://127.0.0.1:8080\")"},
      // A host that is refused goes first, whatever else the request says.
      {message("POST", "evil.example", "http://evil.example", "same-origin"),
       "forbidden: host \"evil.example\" is not this machine"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::optional(c.want), JudgeRequest(Request(c.m, {}), none));
}

// Names and literals that are this machine however they are written, and look-alikes that
// are not: a name a DNS answer could make local must never pass.
TEST(IsThisMachine, LiteralsLocalhostAndTheHostsFileOnly) {
  const HostNames names = HostNames::FromHostsFile(
      "# comment\n127.0.0.1 localhost\n127.0.1.1\tBox.Example.Org box # the host\n"
      "::1 ip6-localhost ip6-loopback\n10.0.0.5 fileserver\n  \n192.168.1.1\n"
      "::ffff:127.0.0.2 mapped\n");
  struct Case {
    std::string_view host;
    bool want;
  };
  for (const Case c : std::initializer_list<Case>{
           {"localhost", true},
           {"LOCALHOST:8080", true},
           {"localhost.", true},
           {"a.b.localhost", true},
           {"FOO.LOCALHOST:1", true},
           {"127.0.0.1", true},
           {"10.1.2.3:80", true},  // any IP literal: no DNS answer can change it
           {"[::1]:8080", true},
           {"[::1]", true},
           {"[2001:db8::1]", true},
           {"box", true},
           {"box.example.org:8080", true},
           {"BOX", true},
           {"ip6-localhost", true},
           {"mapped", true},
           {"fileserver", false},  // mapped, but not to loopback
           {"localhost.evil.example", false},
           {"evillocalhost", false},
           {".localhost", false},
           {"evil.example", false},
           {"::1", false},  // IPv6 only in brackets
           {"[::1", false},
           {"[evil.example]", false},
           {"2130706433", false},
           {"", false},
       })
    EXPECT_EQ(c.want, IsThisMachine(c.host, names)) << c.host;
}

TEST(IsCrossSite, OriginComparesSchemeHostAndPort) {
  struct Case {
    std::string_view host, origin;
    bool cross;
  };
  for (const Case c : std::initializer_list<Case>{
           {"localhost:8080", "http://localhost:8080", false},
           {"localhost:8080", "HTTP://LocalHost:8080", false},
           {"localhost:80", "http://localhost", false},
           {"localhost", "http://localhost:80", false},
           {"[::1]:8080", "http://[::1]:8080", false},
           {"localhost:8080", "https://localhost:8080", true},
           {"localhost:8080", "http://localhost:8081", true},
           {"localhost:8080", "http://127.0.0.1:8080", true},
           {"localhost:8080", "http://localhost:8080/", true},
           {"localhost:8080", "http://localhost:8080:8080", true},
           {"localhost:8080", "http://", true},
           {"localhost:8080", "", true},
       })
    EXPECT_EQ(c.cross, IsCrossSite("POST", c.host, c.origin, std::nullopt))
        << c.host << " " << c.origin;
  EXPECT_FALSE(IsCrossSite("GET", "localhost", "null", "cross-site"));
  EXPECT_TRUE(IsCrossSite("DELETE", "localhost", std::nullopt, "same-site"));
  EXPECT_FALSE(IsCrossSite("POST", "localhost", std::nullopt, std::nullopt));
  EXPECT_TRUE(IsCrossSite("POST", "localhost", std::nullopt, "SAME-ORIGIN"));
}

}  // namespace
}  // namespace tarvex::principal
