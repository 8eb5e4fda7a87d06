/*
 * Turns the body of a table import into numbered rows, each holding a proposed rate or the error
 * of that row alone. For CSV, the header is resolved once into an array of cell positions, and
 * `rowOf` picks the cells of each later row through it. For JSON, `valueEnd` cuts the array into
 * element texts and each one goes to `parseNewRateJSON`. A bad row is kept as its error and
 * reading goes on, while a fault in the table's own form discards the rows read so far.
 */
#include <array>
#include <string>
#include <utility>

#include "httpapi/decode.h"
#include "httpapi/tables.h"
#include "platform/base/csv.h"
#include "platform/base/datetime.h"
#include "platform/base/quote.h"
#include "platform/base/text.h"

namespace tarvex::httpapi {
namespace tables_decode {
namespace {

using platform::Error;

// The columns a create takes, in the order of a rate's JSON form.
enum Column {
  kCountry,
  kCity,
  kCurrency,
  kFullDay,
  kPartialDay,
  kArrivalDay,
  kDepartureDay,
  kValidFrom,
  kValidTo,
  kSourceRegulation,
  // The number of columns, not a column: it sizes `kNames` and the position array, so it has to
  // stay last.
  kColumns
};
// Indexed by `Column`, so both lists must keep the same order; a name out of place would send its
// cells to another field.
constexpr std::array<std::string_view, kColumns> kNames = {
    "country",     "city",          "currency",   "full_day", "partial_day_min8h",
    "arrival_day", "departure_day", "valid_from", "valid_to", "source_regulation"};
// The largest `std::size_t`, which no cell index can reach.
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

// Folds only ASCII letters, by adding 32 ('V' is 86, 'v' is 118); other bytes have to be equal as
// they stand.
bool columnNameFolds(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A date cell: YYYY-MM-DD as 00:00 UTC, or an RFC 3339 timestamp with its offset.
std::expected<platform::DateTime, Error> readDate(std::string_view cell) {
  return cell.find('T') == std::string_view::npos ? platform::ParseDateOnly(cell)
                                                  : platform::ParseRFC3339(cell);
}

// `at` holds the cell index of each column. The first failure ends the row, in the order surplus
// cells, valid_from, valid_to; codes and amounts are copied unchecked.
std::expected<model::NewRateInput, Error> rowOf(const std::vector<std::string>& cells,
                                                const std::array<std::size_t, kColumns>& at,
                                                std::size_t headerSize) {
  // Spare commas at the end of a row do no harm; only a filled cell beyond the header is an error,
  // since no column name says what it means.
  for (std::size_t i = headerSize; i < cells.size(); ++i) {
    if (!cells[i].empty()) {
      return std::unexpected(Error::New("row has " + std::to_string(cells.size()) +
                                        " fields, the header " + std::to_string(headerSize)));
    }
  }
  // A column missing from the header, a row shorter than the header and an empty cell all read as
  // empty text. The size check must come before the access, as rows may differ in length.
  auto cell = [&](Column c) -> std::string_view {
    return at[c] != kAbsent && at[c] < cells.size() ? std::string_view(cells[at[c]])
                                                    : std::string_view();
  };
  model::NewRateInput in;
  in.Country = cell(kCountry);
  // City stays unset for an empty cell, because `Validate` accepts an absent city but refuses an
  // empty one.
  if (!cell(kCity).empty()) in.City = std::string(cell(kCity));
  in.Currency = cell(kCurrency);
  in.FullDay = cell(kFullDay);
  in.PartialDayMin8h = cell(kPartialDay);
  in.ArrivalDay = cell(kArrivalDay);
  in.DepartureDay = cell(kDepartureDay);
  in.SourceRegulation = cell(kSourceRegulation);
  // With no cell, `ValidFrom` keeps its default value; this is also the path when `fromGiven` let
  // the header omit the column.
  if (!cell(kValidFrom).empty()) {
    auto d = readDate(cell(kValidFrom));
    if (!d) return std::unexpected(Wrap("valid_from: ", d.error()));
    in.ValidFrom = *d;
  }
  if (!cell(kValidTo).empty()) {
    auto d = readDate(cell(kValidTo));
    if (!d) return std::unexpected(Wrap("valid_to: ", d.error()));
    in.ValidTo = *d;
  }
  return in;
}

Error tooManyRows() {
  return Error::New("table: more than " + std::to_string(kMaxTableRows) + " rows");
}

// The end of the JSON value that starts at `i` (not white space): strings and nesting are
// followed, nothing else is checked, since each element is read on its own afterwards.
std::size_t valueEnd(std::string_view s, std::size_t i) {
  // Braces and brackets share one counter, so a mismatched pair such as `{]` ends the value here
  // and is left to the element reader.
  std::size_t depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // A backslash steps over two bytes, so an escaped quote does not end the string, and
      // brackets inside strings are never counted. That step may pass the end of the text, hence
      // `>=` in the check after the loop.
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return s.size();  // not closed: the element reader says so
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // This bracket closes the table's array, not the value. In `[7]` it ends the element `7`; in
      // `[7,]` the start comes back unchanged, which the caller refuses.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return s.size();
}

// Returns `s.size()` when only white space is left, so callers compare with the size before
// indexing.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace
}  // namespace tables_decode

using namespace tables_decode;

std::expected<std::vector<tableRow>, Error> parseTableCSV(std::string_view body, bool fromGiven) {
  platform::CsvReader reader(body);
  std::vector<std::string> cells;
  if (!reader.Next(cells)) {
    // `Next` returns false both at the end and on a fault; only `Err` tells them apart.
    if (!reader.Err().ok()) return std::unexpected(Wrap("table: ", reader.Err()));
    return std::unexpected(Error::New("table: no header row"));
  }
  std::array<std::size_t, kColumns> at;
  at.fill(kAbsent);
  // Exact names first, then the same names in another case, as JSON keys are matched.
  for (bool fold : {false, true}) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      for (std::size_t c = 0; c < kColumns; ++c) {
        if (!(fold ? columnNameFolds(cells[i], kNames[c]) : cells[i] == kNames[c])) continue;
        // The second pass meets the exact matches again, and the same cell is no duplicate. With
        // `country,Country`, the first pass stores 0, the second skips cell 0 and then fails on
        // cell 1.
        if (at[c] == i) continue;
        if (at[c] != kAbsent) {
          return std::unexpected(
              Error::New("table: column " + platform::Quote(kNames[c]) + " given twice"));
        }
        at[c] = i;
      }
    }
  }
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (at[c] != kAbsent || c == kCity || c == kValidTo || (c == kValidFrom && fromGiven)) continue;
    return std::unexpected(Error::New("table: no column " + platform::Quote(kNames[c])));
  }
  // Taken now because the loop below reuses `cells` for the data rows.
  const std::size_t headerSize = cells.size();

  std::vector<tableRow> rows;
  std::size_t number = 0;
  while (reader.Next(cells)) {
    // Counted before the blank test, so a rate after two blank rows is number 3.
    ++number;
    bool blank = true;
    for (const std::string& c : cells) blank = blank && c.empty();
    if (blank) continue;
    // Blank rows never reach this check, but rows that hold an error do count towards the cap.
    if (rows.size() == kMaxTableRows) return std::unexpected(tooManyRows());
    rows.push_back(tableRow{number, reader.Line(), rowOf(cells, at, headerSize)});
  }
  // Must come before the empty check: an unclosed quote in the first row would otherwise be
  // reported as "no rows".
  if (!reader.Err().ok()) return std::unexpected(Wrap("table: ", reader.Err()));
  if (rows.empty()) return std::unexpected(Error::New("table: no rows"));
  return rows;
}

std::expected<std::vector<tableRow>, Error> parseTableJSON(std::string_view body) {
  static const Error notArray = Error::New("decode body: a table is a JSON array of rates");
  std::size_t i = skipSpace(body, 0);
  if (i == body.size() || body[i] != '[') return std::unexpected(notArray);
  std::vector<tableRow> rows;
  i = skipSpace(body, i + 1);
  // An empty array is caught here, since inside the loop a `]` in place of an element is reported
  // as a malformed array.
  if (i < body.size() && body[i] == ']') return std::unexpected(Error::New("table: no rows"));
  for (;;) {
    if (i >= body.size()) return std::unexpected(Error::New("decode body: unexpected EOF"));
    const std::size_t end = valueEnd(body, i);
    // An empty element: a comma or a closing bracket stands where a value should begin, as in `[,`
    // or `[7,]`.
    if (end == i) return std::unexpected(notArray);
    if (rows.size() == kMaxTableRows) return std::unexpected(tooManyRows());
    const std::string_view element = body.substr(i, end - i);
    rows.push_back(tableRow{rows.size() + 1, 0, parseNewRateJSON(element)});
    i = skipSpace(body, end);
    // Reading stops at the closing bracket, so text after it is not looked at.
    if (i < body.size() && body[i] == ']') return rows;
    if (i >= body.size() || body[i] != ',') {
      return std::unexpected(
          Error::New(i >= body.size() ? "decode body: unexpected EOF" : notArray.text()));
    }
    i = skipSpace(body, i + 1);
  }
}

}  // namespace tarvex::httpapi
