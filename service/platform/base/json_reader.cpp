// ReadJsonRecord on Boost.JSON's SAX parser: the handler maps the members of the top-level
// object to the fields of the table and passes over everything else.
#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/base/json.h"
#include "platform/base/quote.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace tarvex::platform {
namespace {

namespace bj = boost::json;

// Nesting allowed in skipped values. The parser descends recursively: about 100 bytes of
// stack per level in an optimised build and several times that with sanitizers, so a thread
// that reads bodies needs a stack of a few MiB (the default 8 MiB is enough).
constexpr std::size_t kMaxDepth = 10'000;

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when that byte does not begin one.
std::size_t utf8Length(std::string_view s, std::size_t i) { return DecodeUTF8(s.substr(i)).len; }

// Replaces each byte that does not begin a valid UTF-8 sequence by U+FFFD.
void repairUTF8(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8Length(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out.append(kReplacementUTF8);
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  s = std::move(out);
}

// The code unit of a \uXXXX escape starting at `s[i]`, or -1.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = HexValue(s[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The parser refuses \u escapes of unpaired surrogates; like invalid bytes they read as
// U+FFFD. Rewrites each such escape to \ufffd (same length, so offsets stay right) in a copy,
// or returns nullopt when there is none. Strings are told apart from the rest as far as the
// text is well-formed; beyond its first syntax error the parser stops anyway.
std::optional<std::string> repairSurrogateEscapes(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = escapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character (or the first of an ordinary \uXXXX)
      continue;
    }
    if (unit <= 0xDBFF) {
      const long next = escapedUnit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    if (!out) out.emplace(s);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

// Folds a key byte sequence the way field matching needs: ASCII letters to lower case, the
// two non-ASCII characters whose simple case folding lands on ASCII (U+212A KELVIN SIGN to
// k, U+017F LATIN SMALL LETTER LONG S to s) to those letters.
bool equalFoldASCII(std::string_view key, std::string_view fieldKey) {
  std::size_t i = 0;
  for (char want : fieldKey) {
    want = ToASCIILower(want);
    if (i >= key.size()) return false;
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      if (want != 'k') return false;
      i += 3;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      if (want != 's') return false;
      i += 2;
    } else {
      if (ToASCIILower(key[i]) != want) return false;
      ++i;
    }
  }
  return i == key.size();
}

// Kinds of JSON value, as messages name them.
constexpr const char* kString = "string";
constexpr const char* kNumber = "number";
constexpr const char* kObject = "object";
constexpr const char* kArray = "array";
constexpr const char* kBool = "bool";

const char* targetTypeName(const JsonTarget& target) {
  return std::holds_alternative<DateTime*>(target) ||
                 std::holds_alternative<std::optional<DateTime>*>(target)
             ? "date-time"
             : "string";
}

// Tracks where the parser is: outside any value, in the record object (depth 1), or deeper.
// Stores the members of the record object into their fields and notes the first value that
// does not fit. It never stops the parser, so malformed JSON later in the value still takes
// precedence over a misfit, which is only reported for a complete value.
class RecordHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit RecordHandler(std::span<const JsonField> wanted) : fields(wanted) {}

  Error misfit;  // the first value that could not be stored

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (depth > 0) notStored(kObject);  // the top-level object is the record
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    notStored(kArray);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      selected = select(key);
      key.clear();
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (storing()) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (storing()) {
      text.append(s.data(), s.size());
      repairUTF8(text);
      storeString();
      text.clear();
    } else {
      notStored(kString);
    }
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return number(); }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return number(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return number(); }
  bool on_bool(bool, bj::error_code&) {
    notStored(kBool);
    return true;
  }
  bool on_null(bj::error_code&) {
    if (depth == 1 && selected && misfit.ok()) {
      std::visit(
          [](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, DateTime>) {
              target->reset();  // null makes an optional field absent, leaves the others
            }
          },
          selected->target);
    }
    selected = nullptr;
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // True while the string being read is a member of the record that goes into a field.
  bool storing() const { return depth == 1 && selected && misfit.ok(); }

  bool number() {
    notStored(kNumber);
    return true;
  }

  // A value of `kind` that is not stored: a misfit where the record or a field of it
  // belongs, nothing inside a skipped value.
  void notStored(const char* kind) {
    if (depth == 0) {
      note(std::string("json: cannot unmarshal ") + kind + " into record");
    } else if (depth == 1 && selected) {
      note(std::string("json: cannot unmarshal ") + kind + " into field " + Quote(selected->key) +
           " of type " + targetTypeName(selected->target));
    }
    if (depth == 1) selected = nullptr;
  }

  void note(std::string message) {
    if (misfit.ok()) misfit = Error::New(std::move(message));
  }

  void storeString() {
    const JsonField& field = *selected;
    selected = nullptr;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *target = std::move(text);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            *target = std::move(text);
          } else {
            auto when = ParseRFC3339(text);
            if (!when) {
              misfit = Wrap("json: field " + Quote(field.key) + ": ", when.error());
            } else {
              *target = *when;
            }
          }
        },
        field.target);
  }

  // The field for `k`: the one whose key equals it, else the first that equals it without
  // regard to case; nullptr for a key of no field.
  const JsonField* select(std::string_view k) const {
    for (const JsonField& f : fields)
      if (f.key == k) return &f;
    for (const JsonField& f : fields)
      if (equalFoldASCII(k, f.key)) return &f;
    return nullptr;
  }

  std::span<const JsonField> fields;
  std::size_t depth = 0;
  const JsonField* selected = nullptr;  // the field of the member being read
  std::string key;
  std::string text;
};

bool isBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

std::string parseFailure(const bj::error_code& ec, std::size_t offset) {
  std::string message = "json: ";
  if (ec == bj::error::too_deep) {
    message += "exceeded max depth";
  } else {
    message += ec.message();
  }
  message += " at offset ";
  message += std::to_string(offset);
  return message;
}

}  // namespace

Error ReadJsonRecord(std::string_view body, std::span<const JsonField> fields) {
  // Only the first kMaxJsonBody bytes are looked at: the value must end within them.
  const bool tooLong = body.size() > kMaxJsonBody;
  std::string_view window = body.substr(0, kMaxJsonBody);
  if (isBlank(window)) {
    return Error::New(tooLong ? "http: request body too large" : "EOF");
  }
  const std::optional<std::string> repaired = repairSurrogateEscapes(window);
  if (repaired) window = *repaired;

  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // the handler turns bad bytes into U+FFFD
  bj::basic_parser<RecordHandler> parser(options, fields);

  bj::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.write_some(tooLong, window.data(), window.size(), ec);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  if (ec == bj::error::incomplete) return Error::New("unexpected EOF");
  if (ec) return Error::New(parseFailure(ec, used));
  if (!parser.done()) return Error::New("http: request body too large");
  return parser.handler().misfit;
}

}  // namespace tarvex::platform
