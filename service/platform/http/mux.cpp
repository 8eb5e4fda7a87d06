// The router: a short list of parsed patterns, matched segment by segment on views of the
// escaped request path, so a request that finds its route costs no allocation here.
#include "platform/http/mux.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/base/text.h"

namespace tarvex::platform::http {

namespace {

// The segment with its %XX escapes decoded; a segment with a malformed escape stays as sent.
std::string unescapeSegment(std::string_view s) {
  if (s.find('%') == std::string_view::npos || !ValidPercentEscapes(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  AppendPercentDecoded(out, s, false);
  return out;
}

// Whether the escaped segment `raw` decodes to `literal`, without building the decoded text.
bool segmentIs(std::string_view raw, std::string_view literal) {
  if (raw.find('%') == std::string_view::npos || !ValidPercentEscapes(raw)) return raw == literal;
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
    char c = raw[i];
    if (c == '%') {
      c = static_cast<char>(PercentEscapeAt(raw, i));
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

// CleanPath(p) == p, decided without building the clean form.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;  // first byte of the current segment
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view seg = p.substr(start, i - start);
    if (i < p.size() && seg.empty()) return false;  // "//"
    if (seg == "." || seg == "..") return false;
    start = i + 1;
  }
  return true;
}

void appendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// A Location value is ASCII: bytes beyond it travel as %XX.
std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HexDigitUpper(b >> 4));
      out.push_back(HexDigitUpper(b));
    }
  }
  return out;
}

void writeError(ResponseWriter& w, int code, std::string_view text) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

void redirect(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string target(path);
  if (!r.rawQuery().empty()) {
    target.push_back('?');
    target.append(r.rawQuery());
  }
  target = hexEscapeNonASCII(target);
  // HEAD gets what GET gets; the server sends its length but not the body.
  const bool withBody = r.method() == "GET" || r.method() == "HEAD";
  w.header().Set("Location", target);
  if (withBody) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (withBody) {
    std::string& body = w.body();
    body += "<a href=\"";
    appendHTMLEscaped(body, target);
    body += "\">Moved Permanently</a>.\n\n";
  }
}

[[noreturn]] void badPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "http: invalid pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
               pattern.data(), why);
  std::abort();
}

}  // namespace

struct Mux::Routes {
  struct Segment {
    enum Kind { kLiteral, kWildcard, kEnd } kind;
    std::string text;  // the decoded literal, or the wildcard's name
  };

  struct Route {
    std::string method;   // empty: any method
    std::string pattern;  // as registered
    std::vector<Segment> segments;
    Handler handler;
  };

  // Wildcard values of one match, as views of the escaped path.
  struct Match {
    const Route* route = nullptr;
    std::array<std::string_view, Request::kMaxPathValues> raw{};
    std::size_t n = 0;
  };

  // Kept in precedence order: at the first segment where two routes differ in kind, the literal
  // one comes first, so the first route that matches is the most specific.
  std::vector<Route> list;

  static bool matchPath(const Route& route, std::string_view path, Match& m) {
    m.n = 0;
    std::string_view rest = path;
    for (const Segment& seg : route.segments) {
      if (rest.empty() || rest[0] != '/') return false;
      if (seg.kind == Segment::kEnd) return rest.size() == 1;
      rest.remove_prefix(1);
      const std::size_t slash = rest.find('/');
      const std::string_view s = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (seg.kind == Segment::kLiteral) {
        if (!segmentIs(s, seg.text)) return false;
      } else {
        if (s.empty()) return false;
        if (m.n < m.raw.size()) m.raw[m.n++] = s;
      }
    }
    return rest.empty();
  }

  Match find(std::string_view method, std::string_view path) const {
    Match m;
    auto pass = [&](std::string_view want) {
      for (const Route& r : list)
        if (r.method == want && matchPath(r, path, m)) {
          m.route = &r;
          return true;
        }
      return false;
    };
    if (pass(method)) return m;
    if (method == "HEAD" && pass("GET")) return m;
    if (!method.empty() && pass("")) return m;
    m.route = nullptr;
    return m;
  }

  // The methods that some route takes for `path`, HEAD wherever GET is.
  void methodsFor(std::string_view path, std::vector<std::string_view>& out) const {
    Match m;
    for (const Route& r : list) {
      if (r.method.empty() || !matchPath(r, path, m)) continue;
      out.push_back(r.method);
      if (r.method == "GET") out.push_back("HEAD");
    }
  }
};

Mux::Mux() : routes(std::make_unique<Routes>()) {}
Mux::~Mux() = default;

void Mux::Handle(std::string_view pattern, Handler handler) {
  using Segment = Routes::Segment;
  Routes::Route route;
  route.handler = std::move(handler);
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (const std::size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    if (route.method.empty()) badPattern(pattern, "empty method");
  }
  if (path.empty() || path[0] != '/') badPattern(pattern, "path must begin with \"/\"");
  std::string_view rest = path.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view s = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (s == "{$}") {
      if (!last) badPattern(pattern, "{$} not at the end");
      route.segments.push_back({Segment::kEnd, {}});
    } else if (!s.empty() && s.front() == '{') {
      if (s.size() < 3 || s.back() != '}') badPattern(pattern, "bad wildcard");
      std::string name(s.substr(1, s.size() - 2));
      for (const Segment& seg : route.segments)
        if (seg.kind == Segment::kWildcard && seg.text == name)
          badPattern(pattern, "duplicate wildcard name");
      route.segments.push_back({Segment::kWildcard, std::move(name)});
    } else if (s.empty()) {
      // "/a//b" and prefix patterns ending in "/" are not part of this router.
      badPattern(pattern, last ? "a trailing slash needs {$}" : "empty segment");
    } else {
      if (!ValidPercentEscapes(s)) badPattern(pattern, "bad escape");
      route.segments.push_back({Segment::kLiteral, unescapeSegment(s)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }

  auto kinds = [](const Routes::Route& r) {
    std::vector<int> k;
    for (const Segment& seg : r.segments) k.push_back(seg.kind == Segment::kWildcard ? 1 : 0);
    return k;
  };
  const std::vector<int> mine = kinds(route);
  auto at = std::find_if(routes->list.begin(), routes->list.end(),
                         [&](const Routes::Route& r) { return mine < kinds(r); });
  routes->list.insert(at, std::move(route));
}

std::string_view Mux::Pattern(const Request& r) const {
  if (!isClean(r.path())) return {};
  const Routes::Route* route = routes->find(r.method(), r.path()).route;
  return route == nullptr ? std::string_view() : std::string_view(route->pattern);
}

Task<void> Mux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const std::string_view path = r.path();
  const bool clean = isClean(path);
  std::string cleaned;
  std::string_view target = path;
  if (!clean) {
    cleaned = CleanPath(path);
    target = cleaned;
  }

  Routes::Match m = routes->find(r.method(), target);
  if (m.route == nullptr && target.back() != '/') {
    std::string withSlash(target);
    withSlash.push_back('/');
    if (routes->find(r.method(), withSlash).route != nullptr) {
      redirect(w, r, withSlash);
      co_return;
    }
  }
  if (!clean) {
    redirect(w, r, target);
    co_return;
  }

  if (m.route != nullptr) {
    Request routed = r;
    std::size_t i = 0;
    for (const Routes::Segment& seg : m.route->segments)
      if (seg.kind == Routes::Segment::kWildcard && i < m.n)
        routed.SetPathValue(seg.text, unescapeSegment(m.raw[i++]));
    w.SetRoute(m.route->pattern);
    co_await m.route->handler(w, routed);
    co_return;
  }

  std::vector<std::string_view> allowed;
  routes->methodsFor(target, allowed);
  if (target.back() != '/') {
    std::string withSlash(target);
    withSlash.push_back('/');
    routes->methodsFor(withSlash, allowed);
  }
  if (allowed.empty()) {
    writeError(w, 404, "404 page not found");
    co_return;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (std::string_view a : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += a;
  }
  w.header().Set("Allow", allow);
  writeError(w, 405, "Method Not Allowed");
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  std::size_t start = path[0] == '/' ? 1 : 0;
  for (std::size_t i = start; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view seg = path.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Back to the slash before the last segment; nothing goes above the root.
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  // `out` ends in a slash; keep it only where the path had one.
  if (out.size() > 1 && path.back() != '/') out.pop_back();
  return out;
}

}  // namespace tarvex::platform::http
