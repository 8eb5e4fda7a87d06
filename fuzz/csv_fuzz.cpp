// The CSV reader and writer.
//
// Properties:
// - reading ends, at the end of the text or at an error that names a line within the text;
// - each record's line lies within the text and does not go back;
// - the records of a text that reads, written again (after a byte order mark), read back to
//   the same records, and writing those gives the same bytes: the writer's form is a fixed
//   point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/base/csv.h"

namespace {

using tarvex::fuzz::Fail;
namespace pf = tarvex::platform;

constexpr const char* kTarget = "csv_fuzz";
constexpr std::size_t kMaxFields = 32;

using Records = std::vector<std::vector<std::string>>;

// The records of `text`; false when reading failed.
bool readAll(std::string_view text, Records& out, std::string_view input) {
  pf::CsvReader r(text, kMaxFields);
  std::vector<std::string> fields;
  const std::size_t lines = 1 +
                            static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                            static_cast<std::size_t>(std::count(text.begin(), text.end(), '\r'));
  std::size_t last = 0;
  while (r.Next(fields)) {
    if (fields.empty() || fields.size() > kMaxFields) Fail(kTarget, "record without fields", input);
    if (r.Line() < last || r.Line() == 0 || r.Line() > lines)
      Fail(kTarget, "line out of order", input);
    last = r.Line();
    out.push_back(fields);
  }
  if (!r.Err().ok()) {
    if (!r.Err().text().starts_with("csv: line ")) Fail(kTarget, "error without its line", input);
    if (r.Line() == 0 || r.Line() > lines) Fail(kTarget, "error line outside the text", input);
    return false;
  }
  return true;
}

std::string writeAll(const Records& records) {
  std::string out = "\xEF\xBB\xBF";
  std::vector<std::string_view> views;
  for (const auto& rec : records) {
    views.assign(rec.begin(), rec.end());
    pf::AppendCsvRecord(out, views);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Records records;
  if (!readAll(text, records, text)) return 0;
  const std::string written = writeAll(records);
  Records again;
  if (!readAll(written, again, text)) Fail(kTarget, "written records do not read", text, written);
  if (again != records) Fail(kTarget, "records changed on the way back", text, written);
  if (writeAll(again) != written) Fail(kTarget, "writing is not a fixed point", text, written);
  return 0;
}
