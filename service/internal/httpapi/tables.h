// The reading of a table of proposed rates, for the import endpoint in tables.cpp: a CSV table
// with a header row of the rate's JSON keys, or a JSON array of create bodies.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "model/rate.h"
#include "platform/base/errors.h"

namespace tarvex::httpapi {

// The most rows one table may hold.
inline constexpr std::size_t kMaxTableRows = 10000;

// tableRow
// One row of a table as read: the proposed rate, or the error a single create would have
// answered for it ("decode body: ...", "valid_from: ...", ...). Blank CSV rows are left out,
// but count in the numbering.
struct tableRow {
  std::size_t number;  // 1 for the first row after the header (CSV) or the first element (JSON)
  std::size_t line;    // CSV: the line where the row begins; 0 for JSON
  std::expected<model::NewRateInput, platform::Error> in;
};

// parseTableCSV()
// The rows of a CSV table. Columns are found by the header's names (exactly, else without
// regard to case), in any order; columns a create does not take are ignored. An empty cell
// is an absent city or last day; dates are YYYY-MM-DD or RFC 3339. Errors (the whole table):
// the CSV reader's error, a header without one of the create's columns (`valid_from` is not
// needed when `fromGiven`), a column named twice, no rows, more than `kMaxTableRows` rows.
[[nodiscard]] std::expected<std::vector<tableRow>, platform::Error> parseTableCSV(
    std::string_view body, bool fromGiven);

// parseTableJSON()
// The rows of a JSON array whose elements are read as create bodies are. Errors (the whole
// table): "decode body: " + what keeps the text from being an array; no rows; too many.
[[nodiscard]] std::expected<std::vector<tableRow>, platform::Error> parseTableJSON(
    std::string_view body);

}  // namespace tarvex::httpapi
