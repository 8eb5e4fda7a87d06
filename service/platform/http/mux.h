// Mux: the request router. Patterns are "METHOD /literal/{name}/{$}":
// - `{name}` matches exactly one non-empty path segment (segments split at the slashes as sent,
//   so %2F does not split); its percent-decoded value is read with `PathValue("name")`;
// - `{$}` matches only the end of the path;
// - literal segments compare with the percent-decoded segments of the path, and win over a
//   wildcard in the same place;
// - GET routes also answer HEAD; a pattern without a method takes every method.
// What no route takes, the mux answers itself: 404 "404 page not found\n", 405 "Method Not
// Allowed\n" with "Allow", or 301 to the path with a trailing slash or to the cleaned path.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace tarvex::platform::http {

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers `handler` for `pattern`. REQUIRES: a well-formed pattern (literal segments, named
  // wildcards with distinct names, `{$}` last; no empty segment), registered before serving.
  // A malformed pattern is a programming error: it is named on standard error and aborts.
  void Handle(std::string_view pattern, Handler handler);

  // Routes one request: awaits the route's handler, or answers itself. Safe to call from many
  // threads once registration is over. `w` and `r` must outlive the task. The route that takes
  // the request is told to `w` (`ResponseWriter::SetRoute`) before its handler runs.
  Task<void> ServeHTTP(ResponseWriter& w, const Request& r) const;

  // Mux::Pattern()
  // The pattern, as registered, of the route that `ServeHTTP` gives `r` to; empty when the mux
  // answers itself (no route, a redirect). Allocates nothing: for counting by route.
  std::string_view Pattern(const Request& r) const;

 private:
  struct Routes;
  std::unique_ptr<Routes> routes;
};

// CleanPath()
// The canonical form of an escaped path: doubled slashes collapsed, "." and ".." resolved,
// a leading slash ensured and a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace tarvex::platform::http
