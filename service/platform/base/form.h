// URL-encoded forms and media types, as requests carry them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/errors.h"

namespace tarvex::platform {

// Form: the decoded name/value pairs in the order they came; lookups give the first value.
class Form {
 public:
  void Add(std::string name, std::string value) {
    pairs.emplace_back(std::move(name), std::move(value));
  }
  // The first value under `name`, or nullptr.
  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : pairs)
      if (n == name) return &v;
    return nullptr;
  }
  // The first value under `name`, empty when there is none.
  std::string_view Get(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  const std::vector<std::pair<std::string, std::string>>& all() const { return pairs; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs;
};

// ParseQuery()
// Strict: pairs split at "&", empty pairs skipped, name and value split at the first "=",
// "+" is a space, percent-escapes decoded. A pair holding ";" fails with "invalid semicolon
// separator in query"; a malformed escape with `invalid URL escape "%zz"`. The first error
// is reported; the pairs read before it are not returned.
[[nodiscard]] std::expected<Form, Error> ParseQuery(std::string_view query);

// ParseQueryLenient()
// As `ParseQuery`, but pairs that cannot be decoded are skipped.
Form ParseQueryLenient(std::string_view query);

// A media type: `type/subtype` in lower case, with its parameters (names in lower case).
struct MediaType {
  std::string type;  // "application/x-www-form-urlencoded"
  std::vector<std::pair<std::string, std::string>> params;
};

// ParseMediaType()
// Reads a Content-Type value; a malformed one is an error ("mime: no media type",
// "mime: expected slash after first token", ...).
[[nodiscard]] std::expected<MediaType, Error> ParseMediaType(std::string_view value);

// The largest URL-encoded body that `ParseRequestForm` reads.
inline constexpr std::size_t kMaxFormBody = 10 << 20;

// ParseRequestForm()
// The form of a POST request: the body's pairs (read only when `contentType` is present and
// is application/x-www-form-urlencoded), then the pairs of `rawQuery`. `bodyTruncated` says
// that the client sent more than `body` holds. Errors: a malformed Content-Type; a body over
// `kMaxFormBody` ("http: POST too large"); a malformed body or query (as `ParseQuery`).
[[nodiscard]] std::expected<Form, Error> ParseRequestForm(
    std::optional<std::string_view> contentType, std::string_view body, bool bodyTruncated,
    std::string_view rawQuery);

// PercentDecode()
// Decodes %XX escapes (and "+" as a space when `plusIsSpace`); nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

}  // namespace tarvex::platform
