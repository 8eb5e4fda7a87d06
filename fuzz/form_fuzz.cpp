// URL-encoded forms and queries, percent-decoding and media types.
//
// Properties:
// - a query that reads strictly reads the same leniently, and its pairs, encoded again,
//   read back to the same pairs;
// - percent-decoding without "+" in the text does not depend on how "+" is read;
// - a media type that reads is in lower case, and written back (parameters quoted) reads
//   again to the same type and parameters;
// - a request form holds the body's pairs before the query's, and only reads the body of a
//   URL-encoded request.
// The input is split at its first two line feeds into Content-Type, query and body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/base/form.h"

namespace {

using tarvex::fuzz::Fail;
namespace pf = tarvex::platform;

constexpr const char* kTarget = "form_fuzz";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Encode() writes `s` as a form writes it: a space as "+", other specials as %XX.
void Encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string EncodeForm(const pf::Form& form) {
  std::string out;
  for (const auto& [name, value] : form.all()) {
    if (!out.empty()) out.push_back('&');
    Encode(out, name);
    out.push_back('=');
    Encode(out, value);
  }
  return out;
}

void checkQuery(std::string_view text) {
  const pf::Form lenient = pf::ParseQueryLenient(text);
  auto strict = pf::ParseQuery(text);
  if (!strict) {
    if (strict.error().text().empty()) Fail(kTarget, "query refusal without a message", text);
    return;
  }
  if (strict->all() != lenient.all()) Fail(kTarget, "lenient reading differs from strict", text);
  const std::string encoded = EncodeForm(*strict);
  auto again = pf::ParseQuery(encoded);
  if (!again) Fail(kTarget, "encoded form does not read", text, encoded);
  if (again->all() != strict->all()) Fail(kTarget, "form changed on the way back", text, encoded);
}

void checkPercentDecode(std::string_view text) {
  auto plain = pf::PercentDecode(text, false);
  auto plus = pf::PercentDecode(text, true);
  if (plain.has_value() != plus.has_value())
    Fail(kTarget, "escape validity depends on how + is read", text);
  if (text.find('+') == std::string_view::npos && plain != plus)
    Fail(kTarget, "decoding without + depends on how + is read", text);
  if (plain && plain->size() > text.size()) Fail(kTarget, "decoding made the text longer", text);
}

bool lowerCase(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

void checkMediaType(std::string_view text) {
  auto media = pf::ParseMediaType(text);
  if (!media) {
    if (media.error().text().empty()) Fail(kTarget, "media type refusal without a message", text);
    return;
  }
  if (media->type.empty() || !lowerCase(media->type)) Fail(kTarget, "type not lower case", text);
  std::string written = media->type;
  for (const auto& [name, value] : media->params) {
    if (name.empty() || !lowerCase(name)) Fail(kTarget, "parameter name not lower case", text);
    written += "; " + name + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\' || c == '\r' || c == '\n') written.push_back('\\');
      written.push_back(c);
    }
    written.push_back('"');
  }
  auto again = pf::ParseMediaType(written);
  if (!again) Fail(kTarget, "written media type does not read", text, written);
  if (again->type != media->type || again->params != media->params)
    Fail(kTarget, "media type changed on the way back", text, written);
}

void checkRequestForm(std::string_view contentType, std::string_view query, std::string_view body,
                      std::string_view input) {
  for (const bool truncated : {false, true}) {
    auto form = pf::ParseRequestForm(contentType, body, truncated, query);
    auto withoutType = pf::ParseRequestForm(std::nullopt, body, truncated, query);
    auto queryAlone = pf::ParseQuery(query);
    // Without a Content-Type the body is never read.
    if (withoutType.has_value() != queryAlone.has_value() ||
        (withoutType && withoutType->all() != queryAlone->all()))
      Fail(kTarget, "a request without Content-Type read more than its query", input);
    if (!form) continue;
    auto media = pf::ParseMediaType(contentType);
    const bool urlEncoded = media && media->type == "application/x-www-form-urlencoded";
    if (urlEncoded && truncated) Fail(kTarget, "a truncated form body was accepted", input);
    pf::Form expected;
    if (urlEncoded) {
      auto fromBody = pf::ParseQuery(body);
      if (!fromBody) Fail(kTarget, "a malformed form body was accepted", input);
      for (const auto& [n, v] : fromBody->all()) expected.Add(n, v);
    }
    if (!queryAlone) Fail(kTarget, "a malformed query was accepted", input);
    for (const auto& [n, v] : queryAlone->all()) expected.Add(n, v);
    if (form->all() != expected.all()) Fail(kTarget, "request form is not body then query", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuery(input);
  checkPercentDecode(input);

  const std::size_t first = input.find('\n');
  const std::string_view contentType = input.substr(0, first);
  checkMediaType(contentType);
  if (first == std::string_view::npos) return 0;
  std::string_view rest = input.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view query = rest.substr(0, second);
  const std::string_view body =
      second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  checkRequestForm(contentType, query, body, input);
  return 0;
}
