#include "principal/guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace tarvex::principal {
namespace {

using platform::EqualFoldASCII;

std::string lower(std::string_view s) {
  std::string out;
  platform::AppendLowerASCII(out, s);
  return out;
}

bool isIPv4Literal(std::string_view host) {
  std::array<unsigned char, 4> bytes{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), bytes.data()) == 1;
}

bool isIPv6Literal(std::string_view host) {
  std::array<unsigned char, 16> bytes{};
  const std::string text(host);
  return inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

bool isLoopbackAddress(std::string_view addr) {
  const std::string text(addr);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  const bool mapped =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
      bytes[10] == 0xff && bytes[11] == 0xff;
  if (mapped) return bytes[12] == 127;
  return std::all_of(bytes.begin(), bytes.begin() + 15, [](auto b) { return b == 0; }) &&
         bytes[15] == 1;
}

// An authority ("host[:port]", the host of an IPv6 literal in brackets) as its host, brackets
// kept, and its port text (empty when absent).
struct Authority {
  std::string_view host;
  std::string_view port;
};

Authority splitAuthority(std::string_view a) {
  std::size_t hostEnd = a.size();
  if (a.starts_with('[')) {
    const std::size_t close = a.find(']');
    hostEnd = close == std::string_view::npos ? a.size() : close + 1;
  } else if (const std::size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    hostEnd = colon;
  }
  std::string_view port = a.substr(hostEnd);
  if (port.starts_with(':')) port.remove_prefix(1);
  return {a.substr(0, hostEnd), port};
}

// The port of an authority, `fallback` when it names none; -1 when it is no port.
long portNumber(std::string_view port, long fallback) {
  if (port.empty()) return fallback;
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), platform::IsASCIIDigit)) return -1;
  long v = 0;
  for (char c : port) v = v * 10 + (c - '0');
  return v <= 65535 ? v : -1;
}

// True when `origin` names the origin "http://" + `hostField`: the same scheme, host (any case)
// and port (80 when absent).
bool sameOrigin(std::string_view origin, std::string_view hostField) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !EqualFoldASCII(origin.substr(0, kScheme.size()), kScheme))
    return false;
  const Authority theirs = splitAuthority(origin.substr(kScheme.size()));
  const Authority ours = splitAuthority(hostField);
  if (theirs.host.empty() || !EqualFoldASCII(theirs.host, ours.host)) return false;
  // A serialized origin is scheme, host and port alone: a path or anything else is no origin.
  if (theirs.port == ours.port) return true;
  const long theirPort = portNumber(theirs.port, 80);
  return theirPort >= 0 && theirPort == portNumber(ours.port, 80);
}

bool changesSomething(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

HostNames HostNames::FromHostsFile(std::string_view text) {
  HostNames out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    bool first = true, loopback = false;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t end = std::min(line.find_first_of(" \t\r"), line.size());
      const std::string_view field = line.substr(0, end);
      line.remove_prefix(end);
      if (std::exchange(first, false)) {
        loopback = isLoopbackAddress(field);
        if (!loopback) break;
        continue;
      }
      out.names.push_back(lower(field));
    }
  }
  std::sort(out.names.begin(), out.names.end());
  out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
  return out;
}

bool HostNames::Contains(std::string_view name) const {
  return std::binary_search(names.begin(), names.end(), lower(name));
}

std::string_view HostOf(std::string_view hostField) {
  std::string_view host = splitAuthority(hostField).host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host;
}

bool IsThisMachine(std::string_view hostField, const LocalNameTest& isLocalName) {
  const bool bracketed = splitAuthority(hostField).host.starts_with('[');
  std::string_view host = HostOf(hostField);
  if (bracketed) return isIPv6Literal(host);
  if (isIPv4Literal(host)) return true;
  // The root's dot changes no name: "localhost." is "localhost".
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  constexpr std::string_view kLocal = "localhost", kDotLocal = ".localhost";
  if (EqualFoldASCII(host, kLocal)) return true;
  if (host.size() > kDotLocal.size() &&
      EqualFoldASCII(host.substr(host.size() - kDotLocal.size()), kDotLocal))
    return true;
  return isLocalName(host);
}

bool IsCrossSite(std::string_view method, std::optional<std::string_view> hostField,
                 std::optional<std::string_view> origin,
                 std::optional<std::string_view> secFetchSite) {
  if (!changesSomething(method)) return false;
  if (secFetchSite && *secFetchSite != "same-origin" && *secFetchSite != "none") return true;
  // Under a no-referrer policy (the pages' own) a browser sends "Origin: null" with a form it
  // posts to its own origin, and says so in Sec-Fetch-Site, which no page can set.
  if (origin == "null" && secFetchSite == "same-origin") return false;
  return origin && !sameOrigin(*origin, hostField.value_or(""));
}

std::optional<std::string> JudgeRequest(const platform::http::Request& r,
                                        const LocalNameTest& isLocalName, Refusal* kind) {
  Refusal ignored{};
  Refusal& out = kind ? *kind : ignored;
  const auto host = r.header("Host");
  // Without a Host (HTTP/1.0) there is no name to judge; an empty one names nothing here.
  if (host && !host->empty() && !IsThisMachine(*host, isLocalName)) {
    out = Refusal::kHost;
    return "forbidden: host " + platform::Quote(HostOf(*host)) + " is not this machine";
  }
  const auto origin = r.header("Origin");
  const auto site = r.header("Sec-Fetch-Site");
  if (!IsCrossSite(r.method(), host, origin, site)) return std::nullopt;
  out = Refusal::kCrossSite;
  std::string why = "forbidden: cross-site request refused";
  if (site && *site != "same-origin" && *site != "none")
    return why + " (Sec-Fetch-Site " + platform::Quote(*site) + ")";
  return why + " (Origin " + platform::Quote(*origin) + " is not " +
         platform::Quote("http://" + std::string(host.value_or(""))) + ")";
}

}  // namespace tarvex::principal
