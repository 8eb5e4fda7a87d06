// The request guard (Host, Origin, Sec-Fetch-Site), the hosts file's reader and the check of a
// -postgres URI's credentials.
//
// Properties:
// - a Host refused as not this machine is refused whatever the method and the other headers,
//   and a read (GET) is refused only for its Host;
// - a Host that is this machine is so in any letter case and with any port;
// - every refusal's text starts "forbidden: ";
// - the Origin "http://" + Host is never cross-site, nor a request that names neither header;
// - a name of a hosts file's loopback line is this machine.
// The input is split at its first three line feeds into Host, Origin, Sec-Fetch-Site and a
// hosts file (an empty line stands for a header not sent).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/http/request.h"
#include "platform/pg/conninfo.h"
#include "principal/guard.h"

namespace {

using tarvex::fuzz::Fail;
namespace pr = tarvex::principal;
namespace http = tarvex::platform::http;

constexpr const char* kTarget = "guard_fuzz";

std::string_view take(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view part = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return part;
}

std::optional<std::string> judge(std::string method, std::string_view host, std::string_view origin,
                                 std::string_view site, const pr::HostNames& names) {
  http::Message m;
  m.method = std::move(method);
  m.target = m.path = "/";
  if (!host.empty()) m.header.Add("Host", host);
  if (!origin.empty()) m.header.Add("Origin", origin);
  if (!site.empty()) m.header.Add("Sec-Fetch-Site", site);
  return pr::JudgeRequest(http::Request(m, {}), names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  const std::string_view host = take(rest), origin = take(rest), site = take(rest);
  const pr::HostNames names = pr::HostNames::FromHostsFile(rest);
  (void)tarvex::platform::pg::UnescapedURICredentials(input);

  const auto post = judge("POST", host, origin, site, names);
  const auto get = judge("GET", host, origin, site, names);
  for (const auto* why : {&post, &get})
    if (*why && !(*why)->starts_with("forbidden: ")) Fail(kTarget, "refusal text", input, **why);
  const bool hostRefused = !host.empty() && !pr::IsThisMachine(host, names);
  if (hostRefused != get.has_value()) Fail(kTarget, "a read judged by more than its Host", input);
  if (hostRefused && !post) Fail(kTarget, "a foreign Host passed a write", input);
  if (!hostRefused && judge("POST", host, "", "", names))
    Fail(kTarget, "a write without Origin or Sec-Fetch-Site refused", input);
  if (!host.empty() && !hostRefused &&
      judge("POST", host, "http://" + std::string(host), "", names))
    Fail(kTarget, "the request's own origin is cross-site", input);

  if (!hostRefused && !host.empty() && host.find(':') == std::string_view::npos) {
    std::string upper;
    for (char c : host) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    if (!pr::IsThisMachine(upper + ":8080", names))
      Fail(kTarget, "letter case or port changed the verdict", input);
  }
  return 0;
}
