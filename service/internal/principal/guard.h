// The request guard: what a user's web browser must not be able to do in that user's name.
//
// The caller is named after the local user that owns the client's socket, and a user's browser
// is such a client. So a page the user opens must not reach the register through it:
//
// - a request that changes something (any method but GET, HEAD and OPTIONS) is refused when the
//   browser marks it as coming from another site (`Sec-Fetch-Site` other than "same-origin" or
//   "none") or names an `Origin` other than the request's own ("http://" + its Host);
// - every request is refused whose Host is not a name of this machine, which a page whose
//   name was made to resolve to 127.0.0.1 (DNS rebinding) would send: only IP literals,
//   "localhost" and names ending in ".localhost", and the names the host's own /etc/hosts maps
//   to a loopback address, are served. No DNS answer can make such a name point here.
//
// curl, scripts and programs send neither header and a loopback Host, and are served as ever.
//
//   HostNames names = HostNames::FromHostsFile(text);
//   if (auto why = JudgeRequest(r, names)) refuse(*why);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace tarvex::principal {

// HostNames
// The names that the host's own hosts file maps to a loopback address (127.0.0.0/8, ::1), in
// lower case.
class HostNames {
 public:
  HostNames() = default;

  // HostNames::FromHostsFile()
  // The names of `text`, a hosts file: lines of an address and its names, "#" to the line's
  // end a comment.
  static HostNames FromHostsFile(std::string_view text);

  // HostNames::Contains()
  // True when `name` (any case) is one of them.
  bool Contains(std::string_view name) const;

 private:
  std::vector<std::string> names;  // lower case, sorted
};

// Whether a host name (no IP literal, no "localhost") is one of this host's own hosts file
// names: `HostNames::Contains`, or a reader that reads the file again on a miss.
using LocalNameTest = std::function<bool(std::string_view name)>;

// HostOf()
// The host of a Host field's value, without its port and without the brackets of an IPv6
// literal: "[::1]:8080" gives "::1", "Localhost:80" gives "Localhost".
std::string_view HostOf(std::string_view hostField);

// IsThisMachine()
// True when the Host field's value `hostField` names this machine whatever DNS says: an IPv4
// literal, an IPv6 literal in brackets, "localhost" or a name ending in ".localhost", or one
// the names `isLocalName` takes. Letter case and the port do not matter.
bool IsThisMachine(std::string_view hostField, const LocalNameTest& isLocalName);
inline bool IsThisMachine(std::string_view hostField, const HostNames& names) {
  return IsThisMachine(hostField, [&names](std::string_view n) { return names.Contains(n); });
}

// IsCrossSite()
// True when a request of `method` that changes something carries `Sec-Fetch-Site` other than
// "same-origin" or "none", or an `Origin` (also "null") whose scheme, host or port differ from
// "http://" + `hostField`; "null" beside "Sec-Fetch-Site: same-origin" is a browser's own form
// under a no-referrer policy. Reads (GET, HEAD, OPTIONS) are never cross-site here.
bool IsCrossSite(std::string_view method, std::optional<std::string_view> hostField,
                 std::optional<std::string_view> origin,
                 std::optional<std::string_view> secFetchSite);

// The kinds of refusal, for whoever counts them.
enum class Refusal { kOffLoopback, kUnidentified, kHost, kCrossSite };

// JudgeRequest()
// Why `r` is refused before anything else is done with it, or nullopt when it may go on:
// "forbidden: host \"evil.example\" is not this machine" for a Host that does not name this
// machine, then "forbidden: cross-site request refused" with what the browser said; `kind`, when
// given, is set to the refusal's kind. The names of this host's own hosts file are asked for
// only when the Host is neither an IP literal nor a "localhost" name.
std::optional<std::string> JudgeRequest(const platform::http::Request& r,
                                        const LocalNameTest& isLocalName, Refusal* kind = nullptr);
inline std::optional<std::string> JudgeRequest(const platform::http::Request& r,
                                               const HostNames& names) {
  return JudgeRequest(r, [&names](std::string_view n) { return names.Contains(n); });
}

}  // namespace tarvex::principal
