#include "platform/base/form.h"

#include <algorithm>
#include <cstddef>

#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace tarvex::platform {
namespace {

// Decodes `text` into `out`. On a malformed escape returns the offset of its "%" and leaves
// `out` unspecified; returns npos on success.
std::size_t unescapeInto(std::string_view text, bool plusIsSpace, std::string& out) {
  out.clear();
  out.reserve(text.size());
  const std::string_view special = plusIsSpace ? "%+" : "%";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = std::min(text.find_first_of(special, i), text.size());
    out.append(text, i, next - i);  // the plain run before the next escape
    i = next;
    if (i == text.size()) break;
    if (text[i] == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    const int byte = PercentEscapeAt(text, i);
    if (byte < 0) return i;
    out.push_back(static_cast<char>(byte));
    i += 3;
  }
  return std::string_view::npos;
}

// The escape that failed: its three bytes, or what is left of the text after the "%".
Error escapeError(std::string_view text, std::size_t at) {
  return Error::New("invalid URL escape " + Quote(text.substr(at, 3)));
}

// Adds the pairs of `query` to `form`. With `lenient`, pairs that cannot be decoded are
// skipped; otherwise the first such pair ends the reading with its error.
Error addPairs(std::string_view query, bool lenient, Form& form) {
  std::string name;
  std::string value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);

    if (pair.find(';') != std::string_view::npos) {
      if (lenient) continue;
      return Error::New("invalid semicolon separator in query");
    }
    if (pair.empty()) continue;

    const std::size_t eq = pair.find('=');
    const std::string_view rawName = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (std::size_t bad = unescapeInto(rawName, true, name); bad != std::string_view::npos) {
      if (lenient) continue;
      return escapeError(rawName, bad);
    }
    if (std::size_t bad = unescapeInto(rawValue, true, value); bad != std::string_view::npos) {
      if (lenient) continue;
      return escapeError(rawValue, bad);
    }
    form.Add(std::move(name), std::move(value));
  }
  return Error();
}

// Media types: a token is one or more printable ASCII characters other than space and the
// separators ()<>@,;:\"/[]?=.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F &&
         std::string_view(R"(()<>@,;:\"/[]?=)").find(c) == std::string_view::npos;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits the leading token off `s`; empty when `s` does not start with one.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Reads a quoted string at the start of `s` (which begins with the opening quote) into
// `value`, a backslash taking the next character as it is. False when the string is not
// closed or holds a line break.
bool takeQuoted(std::string_view& s, std::string& value) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\' && i + 1 < s.size()) ++i;
    value.push_back(s[i]);
  }
  return false;
}

Error invalidParameter() { return Error::New("mime: invalid media parameter"); }

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  if (unescapeInto(text, plusIsSpace, out) != std::string_view::npos) return std::nullopt;
  return out;
}

std::expected<Form, Error> ParseQuery(std::string_view query) {
  Form form;
  if (Error err = addPairs(query, false, form); !err.ok()) return std::unexpected(std::move(err));
  return form;
}

Form ParseQueryLenient(std::string_view query) {
  Form form;
  (void)addPairs(query, true, form);
  return form;
}

std::expected<MediaType, Error> ParseMediaType(std::string_view value) {
  const std::size_t semi = value.find(';');
  std::string_view base = trim(value.substr(0, semi));
  std::string_view params =
      semi == std::string_view::npos ? std::string_view() : value.substr(semi);

  MediaType media;
  const std::string_view type = takeToken(base);
  if (type.empty()) return std::unexpected(Error::New("mime: no media type"));
  AppendLowerASCII(media.type, type);
  // A lone type without a subtype is taken as it is, as mail and HTTP software commonly do.
  if (!base.empty()) {
    if (base.front() != '/') {
      return std::unexpected(Error::New("mime: expected slash after first token"));
    }
    base.remove_prefix(1);
    const std::string_view subtype = takeToken(base);
    if (subtype.empty()) return std::unexpected(Error::New("mime: expected token after slash"));
    if (!base.empty()) {
      return std::unexpected(Error::New("mime: unexpected content after media subtype"));
    }
    media.type.push_back('/');
    AppendLowerASCII(media.type, subtype);
  }

  // Parameters: ; name=token or ; name="quoted string"; one trailing ";" is allowed.
  for (params = trimLeft(params); !params.empty(); params = trimLeft(params)) {
    if (params.front() != ';') return std::unexpected(invalidParameter());
    std::string_view rest = trimLeft(params.substr(1));
    const std::string_view name = takeToken(rest);
    if (name.empty()) {
      if (trim(rest).empty()) break;
      return std::unexpected(invalidParameter());
    }
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return std::unexpected(invalidParameter());
    rest = trimLeft(rest.substr(1));

    std::string paramValue;
    if (!rest.empty() && rest.front() == '"') {
      if (!takeQuoted(rest, paramValue)) return std::unexpected(invalidParameter());
    } else {
      const std::string_view token = takeToken(rest);
      if (token.empty()) return std::unexpected(invalidParameter());
      paramValue = token;
    }

    std::string paramName;
    AppendLowerASCII(paramName, name);
    bool seen = false;
    for (const auto& [n, v] : media.params) {
      if (n != paramName) continue;
      if (v != paramValue) return std::unexpected(Error::New("mime: duplicate parameter name"));
      seen = true;
    }
    if (!seen) media.params.emplace_back(std::move(paramName), std::move(paramValue));
    params = rest;
  }
  return media;
}

std::expected<Form, Error> ParseRequestForm(std::optional<std::string_view> contentType,
                                            std::string_view body, bool bodyTruncated,
                                            std::string_view rawQuery) {
  Form form;
  // An empty Content-Type says no more than a missing one: the body is not a form.
  if (contentType && !contentType->empty()) {
    auto media = ParseMediaType(*contentType);
    if (!media) return std::unexpected(media.error());
    if (media->type == "application/x-www-form-urlencoded") {
      if (bodyTruncated || body.size() > kMaxFormBody) {
        return std::unexpected(Error::New("http: POST too large"));
      }
      if (Error err = addPairs(body, false, form); !err.ok())
        return std::unexpected(std::move(err));
    }
  }
  if (Error err = addPairs(rawQuery, false, form); !err.ok())
    return std::unexpected(std::move(err));
  return form;
}

}  // namespace tarvex::platform
