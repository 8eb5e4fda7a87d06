#include "httpapi/negotiate.h"

#include <cstddef>
#include <optional>
#include <string>

namespace tarvex::httpapi {

namespace {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality value in thousandths: "0", "0.5", "0.125", "1", "1.000"; nullopt for anything else.
std::optional<int> parseQuality(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  const int whole = q[0] - '0';
  if (q.size() == 1) return whole * 1000;
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  int frac = 0;
  int scale = 100;
  for (char c : q.substr(2)) {
    if (c < '0' || c > '9' || (whole == 1 && c != '0')) return std::nullopt;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  return whole * 1000 + frac;
}

// The next part of `list` up to `sep`, which a quoted string may hold: an element of the
// comma-separated field, or a parameter of a range.
std::string_view nextPart(std::string_view& list, char sep) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      break;
    }
  }
  std::string_view part = list.substr(0, i < list.size() ? i : list.size());
  list.remove_prefix(i < list.size() ? i + 1 : list.size());
  return part;
}

// The best rating a media type has found so far: how specific the range that rated it was
// (2 "type/subtype", 1 "type/*", 0 "*/*"; -1 none yet) and its quality.
struct Rating {
  int specificity = -1;
  int quality = 0;

  void offer(int rangeSpecificity, int q) {
    if (rangeSpecificity > specificity) {
      specificity = rangeSpecificity;
      quality = q;
    } else if (rangeSpecificity == specificity && q > quality) {
      quality = q;
    }
  }
};

}  // namespace

bool PrefersHTML(std::string_view accept) {
  Rating html;
  Rating json;
  while (!accept.empty()) {
    std::string_view element = nextPart(accept, ',');
    const std::string_view range = trim(nextPart(element, ';'));
    const std::size_t slash = range.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view type = trim(range.substr(0, slash));
    const std::string_view subtype = trim(range.substr(slash + 1));

    int quality = 1000;
    bool readable = true;
    while (!element.empty()) {
      const std::string_view param = trim(nextPart(element, ';'));
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos || !equalFold(trim(param.substr(0, eq)), "q")) continue;
      const std::optional<int> q = parseQuality(trim(param.substr(eq + 1)));
      if (!q) readable = false;
      quality = q.value_or(0);
      break;  // what follows the quality are extensions, which say nothing about it
    }
    if (!readable) continue;

    if (type == "*" && subtype == "*") {
      json.offer(0, quality);
    } else if (equalFold(type, "text")) {
      if (subtype == "*") html.offer(1, quality);
      if (equalFold(subtype, "html")) html.offer(2, quality);
    } else if (equalFold(type, "application")) {
      if (subtype == "*") json.offer(1, quality);
      if (equalFold(subtype, "json")) json.offer(2, quality);
    }
  }
  return html.quality > json.quality;
}

bool PrefersHTML(const platform::http::Request& r) {
  // Most requests carry one Accept field or none: read it in place.
  std::string joined;
  std::optional<std::string_view> only;
  int fields = 0;
  for (const auto& [name, value] : r.headers().all()) {
    if (!equalFold(name, "Accept")) continue;
    if (++fields == 1) {
      only = value;
      continue;
    }
    if (fields == 2) joined = *only;
    joined += ',';
    joined += value;
  }
  if (fields == 0) return false;
  return PrefersHTML(fields == 1 ? *only : std::string_view(joined));
}

}  // namespace tarvex::httpapi
