// The reading of an imported table: a CSV table and a JSON array of create bodies.
//
// Properties:
// - both readings end without a crash, with rows or with an error that has a text;
// - rows are numbered from 1 upwards without repeats, never more than the cap, CSV rows with
//   the line they begin on, JSON rows without one;
// - a row that reads carries a proposed rate whose `Validate` runs; one that does not carries
//   an error with a text;
// - the rows of a CSV table that reads, written back with their header, read again to the same
//   proposed rates.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "httpapi/tables.h"
#include "platform/base/csv.h"

namespace {

using tarvex::fuzz::Fail;
namespace api = tarvex::httpapi;

constexpr const char* kTarget = "tables_fuzz";

void checkRows(const std::expected<std::vector<api::tableRow>, tarvex::platform::Error>& rows,
               bool csv, std::string_view input) {
  if (!rows) {
    if (rows.error().text().empty()) Fail(kTarget, "refusal without a text", input);
    return;
  }
  if (rows->empty() || rows->size() > api::kMaxTableRows) Fail(kTarget, "row count", input);
  std::size_t last = 0, lastLine = 0;
  for (const api::tableRow& r : *rows) {
    if (r.number <= last) Fail(kTarget, "rows out of order", input);
    last = r.number;
    if (csv ? (r.line < 2 || r.line < lastLine) : r.line != 0) Fail(kTarget, "row line", input);
    lastLine = r.line;
    if (r.in) {
      (void)r.in->Validate();
    } else if (r.in.error().text().empty()) {
      Fail(kTarget, "row refusal without a text", input);
    }
  }
}

std::string dayText(const tarvex::platform::DateTime& t) { return t.RFC3339(); }

// The rows that read, as a CSV table of the create's columns.
std::string writeBack(const std::vector<api::tableRow>& rows) {
  std::string out;
  tarvex::platform::AppendCsvRecord(
      out, {"country", "city", "currency", "full_day", "partial_day_min8h", "arrival_day",
            "departure_day", "valid_from", "valid_to", "source_regulation"});
  for (const api::tableRow& r : rows) {
    if (!r.in) continue;
    const auto& in = *r.in;
    const std::string from = in.ValidFrom.IsZero() ? "" : dayText(in.ValidFrom);
    const std::string to = in.ValidTo ? dayText(*in.ValidTo) : "";
    tarvex::platform::AppendCsvRecord(
        out, {in.Country, in.City ? std::string_view(*in.City) : "", in.Currency, in.FullDay,
              in.PartialDayMin8h, in.ArrivalDay, in.DepartureDay, from, to, in.SourceRegulation});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRows(api::parseTableJSON(text), false, text);
  auto rows = api::parseTableCSV(text, size % 2 == 0);
  checkRows(rows, true, text);
  if (!rows) return 0;
  std::vector<api::tableRow> kept;
  for (const api::tableRow& r : *rows) {
    // Rows whose every cell is empty after reading would be skipped when written back, and
    // years before 0001 do not write as they read.
    if (r.in && !(r.in->ValidFrom.seconds() < 0) &&
        !(r.in->ValidTo && r.in->ValidTo->seconds() < 0))
      kept.push_back(r);
  }
  bool anyCell = false;
  for (const auto& r : kept)
    anyCell = anyCell || !r.in->Country.empty() || r.in->City || !r.in->Currency.empty() ||
              !r.in->FullDay.empty() || !r.in->PartialDayMin8h.empty() ||
              !r.in->ArrivalDay.empty() || !r.in->DepartureDay.empty() ||
              !r.in->ValidFrom.IsZero() || r.in->ValidTo || !r.in->SourceRegulation.empty();
  if (kept.empty() || !anyCell) return 0;
  const std::string written = writeBack(kept);
  auto again = api::parseTableCSV(written, true);
  if (!again) Fail(kTarget, "written rows do not read", text, written);
  std::vector<const api::tableRow*> back;
  for (const auto& r : *again) back.push_back(&r);
  std::size_t j = 0;
  for (const auto& r : kept) {
    const auto& a = *r.in;
    bool blank = a.Country.empty() && !a.City && a.Currency.empty() && a.FullDay.empty() &&
                 a.PartialDayMin8h.empty() && a.ArrivalDay.empty() && a.DepartureDay.empty() &&
                 a.ValidFrom.IsZero() && !a.ValidTo && a.SourceRegulation.empty();
    if (blank) continue;
    if (j >= back.size() || !back[j]->in)
      Fail(kTarget, "a row was lost on the way back", text, written);
    const auto& b = *back[j++]->in;
    if (a.Country != b.Country || a.City != b.City || a.Currency != b.Currency ||
        a.FullDay != b.FullDay || a.PartialDayMin8h != b.PartialDayMin8h ||
        a.ArrivalDay != b.ArrivalDay || a.DepartureDay != b.DepartureDay ||
        a.SourceRegulation != b.SourceRegulation || !(a.ValidFrom == b.ValidFrom) ||
        a.ValidTo != b.ValidTo)
      Fail(kTarget, "a row changed on the way back", text, written);
  }
  return 0;
}
