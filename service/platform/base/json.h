// JSON: a compact writer that appends to a caller's buffer, and a reader that decodes one
// JSON value into a record described by a table of fields.
//
// Writer:
//   std::string out;
//   JsonWriter w(out, JsonEscaping::Response);
//   w.BeginObject(); w.Key("error"); w.String("a < b"); w.EndObject();
//   // out == R"({"error":"a \u003c b"})"
//
// Reader:
//   std::string country; std::optional<std::string> city; DateTime from;
//   JsonField fields[] = {{"country", &country}, {"city", &city}, {"valid_from", &from}};
//   Error err = ReadJsonRecord(body, fields);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/base/errors.h"

namespace tarvex::platform {

// How strings are escaped. Both flavours write \" \\ \n \r \t \b \f, other bytes below 0x20
// as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, and each byte that is not part of a
// valid UTF-8 sequence as \ufffd.
enum class JsonEscaping {
  Response,  // also "<", ">" and "&" as \u003c, \u003e and \u0026, safe to embed in HTML
  Log,       // no HTML escaping
};

// AppendJsonString()
// `text` as a JSON string literal, quotes included, appended to `out`.
void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping);

// JsonWriter
// Writes compact JSON (no white space between tokens) into `out`, adding the commas.
// The caller keeps the nesting balanced and writes a `Key` before each member's value.
class JsonWriter {
 public:
  JsonWriter(std::string& sink, JsonEscaping mode) : out(sink), escaping(mode) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Bool(bool value);
  void Int(int64_t value);
  void Null();
  // A date-time as an RFC 3339 string in its own offset.
  void Time(const DateTime& value);

  std::string& buffer() { return out; }

 private:
  void beforeValue();

  std::string& out;
  JsonEscaping escaping;
  bool needComma = false;  // a value has been written at the current level
  bool afterKey = false;   // the next value is a member's value
};

// A field of a record that `ReadJsonRecord` fills. The kind follows from the target:
// text, optional text, date-time (RFC 3339 string), optional date-time.
using JsonTarget =
    std::variant<std::string*, std::optional<std::string>*, DateTime*, std::optional<DateTime>*>;

struct JsonField {
  std::string_view key;  // the JSON key
  JsonTarget target;
};

// The largest JSON body that `ReadJsonRecord` reads.
inline constexpr std::size_t kMaxJsonBody = 1 << 20;

// ReadJsonRecord()
// Reads the first JSON value of `body` into the fields. The rules:
// - an object key selects the field whose key equals it exactly, else the one that equals it
//   without regard to case; keys that select no field are skipped with their values;
//   a key given twice takes its later value;
// - null leaves a text or date-time field unchanged and makes an optional field absent;
//   a top-level null stores nothing and is no failure;
// - any other JSON type for a field, a top-level value that is not an object, a malformed
//   timestamp, malformed or cut-short JSON are failures; invalid UTF-8 in strings reads as
//   U+FFFD;
// - whatever follows the first value is ignored.
// Errors: "EOF" for a body without a value, "unexpected EOF" for a value cut short, other
// texts name the problem; "http: request body too large" when the value does not end within
// `kMaxJsonBody` bytes. On failure the fields hold what had been stored until then.
Error ReadJsonRecord(std::string_view body, std::span<const JsonField> fields);

}  // namespace tarvex::platform
