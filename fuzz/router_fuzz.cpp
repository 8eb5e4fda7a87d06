// Path cleaning and the router, with the service's four routes.
//
// The input is "METHOD TARGET": the method up to the first space (GET without one), the
// target split at its first "?" into path and query. Properties:
// - a cleaned path is clean: rooted, no empty, "." or ".." segments, and stable under cleaning;
// - a path that is not clean is redirected, to its cleaned form (or that with a slash added);
// - a handler runs only for a clean path its route takes, with the method it takes and a
//   non-empty rate id; everything else is answered 301, 404 or 405 by the router itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/base/form.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "testing/task_testing.h"

namespace {

using tarvex::fuzz::Fail;
namespace http = tarvex::platform::http;
namespace platform = tarvex::platform;

constexpr const char* kTarget = "router_fuzz";
constexpr std::string_view kBase = "/admin/per-diem-rates/";

enum Route { kNone, kList, kCreate, kGet, kRetire };

struct Seen {
  Route route = kNone;
  std::string rateID;
};
thread_local Seen seen;

const http::Mux& Router() {
  static const http::Mux* mux = [] {
    auto* m = new http::Mux;
    auto record = [](Route route) {
      return [route](http::ResponseWriter& w, const http::Request& r) -> platform::Task<void> {
        seen.route = route;
        seen.rateID = std::string(r.PathValue("rate_id"));
        w.WriteHeader(299);
        co_return;
      };
    };
    m->Handle("GET /admin/per-diem-rates/{$}", record(kList));
    m->Handle("POST /admin/per-diem-rates/{$}", record(kCreate));
    m->Handle("GET /admin/per-diem-rates/{rate_id}", record(kGet));
    m->Handle("POST /admin/per-diem-rates/{rate_id}/retire", record(kRetire));
    return m;
  }();
  return *mux;
}

void checkCleanPath(std::string_view path) {
  const std::string once = http::CleanPath(path);
  if (once.empty() || once[0] != '/') Fail(kTarget, "cleaned path is not rooted", path, once);
  if (http::CleanPath(once) != once) Fail(kTarget, "cleaning is not stable", path, once);
  std::size_t start = 1;
  for (std::size_t i = 1; i <= once.size(); ++i) {
    if (i < once.size() && once[i] != '/') continue;
    const std::string_view seg = std::string_view(once).substr(start, i - start);
    if ((seg.empty() && i < once.size()) || seg == "." || seg == "..")
      Fail(kTarget, "cleaned path has an empty, . or .. segment", path, once);
    start = i + 1;
  }
}

std::string escapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The segment after `prefix` when `path` is `prefix` + one non-empty segment + `suffix`.
bool oneSegment(std::string_view path, std::string_view suffix, std::string_view& segment) {
  if (!path.starts_with(kBase) || !path.ends_with(suffix)) return false;
  if (path.size() < kBase.size() + suffix.size()) return false;
  segment = path.substr(kBase.size(), path.size() - kBase.size() - suffix.size());
  return !segment.empty() && segment.find('/') == std::string_view::npos;
}

void checkRouting(std::string_view method, std::string_view path, std::string_view query,
                  std::string_view input) {
  http::Message msg;
  msg.method = std::string(method);
  msg.path = std::string(path);
  msg.rawQuery = std::string(query);
  msg.target = msg.path + (query.empty() ? "" : "?" + msg.rawQuery);
  const http::Request req(msg, tarvex::platform::Context());
  http::ResponseWriter w;
  seen = Seen{};
  platform::RunNow(Router().ServeHTTP(w, req));
  const int status = w.statusCode();
  const std::string cleaned = http::CleanPath(path);
  const bool clean = cleaned == path;

  if (status == 299) {
    std::string_view id;
    const bool get = method == "GET" || method == "HEAD";
    bool fits = false;
    switch (seen.route) {
      case kList:
        fits = get && path == kBase;
        break;
      case kCreate:
        fits = method == "POST" && path == kBase;
        break;
      case kGet:
        fits = get && oneSegment(path, "", id);
        break;
      case kRetire:
        fits = method == "POST" && oneSegment(path, "/retire", id);
        break;
      case kNone:
        break;
    }
    if (!fits || !clean) Fail(kTarget, "a route took a request it does not match", input);
    if ((seen.route == kGet || seen.route == kRetire)) {
      if (seen.rateID.empty()) Fail(kTarget, "empty rate id", input);
      if (auto decoded = tarvex::platform::PercentDecode(id, false);
          decoded && *decoded != seen.rateID)
        Fail(kTarget, "rate id is not the decoded segment", input, seen.rateID);
    }
    return;
  }
  if (seen.route != kNone) Fail(kTarget, "a handler ran but its status was lost", input);

  switch (status) {
    case 301: {
      const auto location = w.headers().Get("Location");
      if (!location) Fail(kTarget, "301 without Location", input);
      const std::string q = query.empty() ? "" : "?" + std::string(query);
      if (*location != escapeNonASCII(cleaned + q) &&
          *location != escapeNonASCII(cleaned + "/" + q))
        Fail(kTarget, "redirect is not to the cleaned path", input, *location);
      // GET and HEAD get the same short body (the server sends HEAD's length alone).
      if ((method == "GET" || method == "HEAD") == w.bodyBytes().empty())
        Fail(kTarget, "a redirect body not for GET and HEAD alike", input, w.bodyBytes());
      return;
    }
    case 404:
      if (w.bodyBytes() != "404 page not found\n") Fail(kTarget, "404 body", input, w.bodyBytes());
      break;
    case 405: {
      const auto allow = w.headers().Get("Allow");
      if (!allow || allow->empty()) Fail(kTarget, "405 without Allow", input);
      if (*allow != "GET, HEAD, POST" && *allow != "GET, HEAD" && *allow != "POST")
        Fail(kTarget, "unexpected Allow", input, *allow);
      break;
    }
    default:
      Fail(kTarget, "unexpected status from the router", input, std::to_string(status));
  }
  if (!clean) Fail(kTarget, "a path that is not clean was not redirected", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t space = input.find(' ');
  const std::string_view method = space == std::string_view::npos ? "GET" : input.substr(0, space);
  const std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);
  const std::size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  checkCleanPath(path);
  checkCleanPath(input);
  checkRouting(method, path, query, input);
  return 0;
}
