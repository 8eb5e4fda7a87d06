// JSON record reader, with the fields of a proposed rate.
//
// Properties:
// - every string stored is valid UTF-8 (bad bytes and lone surrogates read as U+FFFD);
// - a refusal carries a message;
// - a record that reads, written back as JSON and read again, gives the same fields;
// - once an object has been read, whatever follows it changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/base/datetime.h"
#include "platform/base/json.h"

namespace {

using tarvex::fuzz::Fail;
using tarvex::platform::DateTime;
using tarvex::platform::JsonField;

constexpr const char* kTarget = "json_fuzz";

struct Record {
  std::string country, currency, fullDay, sourceRegulation;
  std::optional<std::string> city;
  DateTime validFrom;
  std::optional<DateTime> validTo;

  bool operator==(const Record&) const = default;
};

// Read() fills `r` from `body`; keys as a create request's.
tarvex::platform::Error Read(std::string_view body, Record& r) {
  const JsonField fields[] = {
      {"country", &r.country},  {"currency", &r.currency},
      {"full_day", &r.fullDay}, {"source_regulation", &r.sourceRegulation},
      {"city", &r.city},        {"valid_from", &r.validFrom},
      {"valid_to", &r.validTo},
  };
  return tarvex::platform::ReadJsonRecord(body, fields);
}

std::string Write(const Record& r) {
  std::string out;
  tarvex::platform::JsonWriter w(out, tarvex::platform::JsonEscaping::Response);
  w.BeginObject();
  w.Key("country");
  w.String(r.country);
  w.Key("currency");
  w.String(r.currency);
  w.Key("full_day");
  w.String(r.fullDay);
  w.Key("source_regulation");
  w.String(r.sourceRegulation);
  w.Key("city");
  if (r.city) {
    w.String(*r.city);
  } else {
    w.Null();
  }
  w.Key("valid_from");
  w.Time(r.validFrom);
  w.Key("valid_to");
  if (r.validTo) {
    w.Time(*r.validTo);
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

void checkUTF8(const Record& r, std::string_view input) {
  for (const std::string* s : {&r.country, &r.currency, &r.fullDay, &r.sourceRegulation})
    if (!tarvex::fuzz::ValidUTF8(*s)) Fail(kTarget, "stored text is not UTF-8", input, *s);
  if (r.city && !tarvex::fuzz::ValidUTF8(*r.city))
    Fail(kTarget, "stored city is not UTF-8", input, *r.city);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Record first;
  const auto err = Read(body, first);
  checkUTF8(first, body);  // also what was stored before a failure
  if (!err.ok()) {
    if (err.text().empty()) Fail(kTarget, "refusal without a message", body);
    return 0;
  }

  const std::string written = Write(first);
  Record again;
  if (!Read(written, again).ok()) Fail(kTarget, "written record does not read", body, written);
  if (!(again == first)) Fail(kTarget, "record changed on the way back", body, written);

  const std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && body[start] == '{' &&
      body.size() < tarvex::platform::kMaxJsonBody) {
    std::string extended(body);
    extended += "}\"\\";  // not JSON on its own
    Record tail;
    if (const auto e = Read(extended, tail); !e.ok())
      Fail(kTarget, "bytes after the record made it fail", body, e.text());
    if (!(tail == first)) Fail(kTarget, "bytes after the record changed it", body);
  }
  return 0;
}
