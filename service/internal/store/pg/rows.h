// What the PostgreSQL store's files share: the columns of a rate in the order `RateOfRow`
// reads them, the reading itself, and the store's failure texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/rate.h"
#include "platform/base/errors.h"
#include "platform/pg/result.h"

namespace tarvex::store::pg {

#define RATE_COLUMNS                                                                        \
  "seq, country, city, currency, full_day, partial_day_min8h, arrival_day, departure_day, " \
  "valid_from_s, valid_from_ns, valid_from_off, valid_to_s, valid_to_ns, valid_to_off, "    \
  "source_regulation, created_by, created_at_s, created_at_ns, created_at_off, attestation_ref"

// The rate in row `row` of `r`, its columns in RATE_COLUMNS order from column `at`.
model::Rate RateOfRow(const platform::pg::Result& r, int row, int at);

// "per_diem_rate: " + `problem`, marked as the backend's own failure (`ErrUnavailable`).
platform::Error Unavailable(std::string_view problem);
// The server's refusal in `r`, with its DETAIL where it gives one, as `Unavailable`.
platform::Error SqlError(const platform::pg::Result& r);
// The SQLSTATE a failure to run a statement stands for in the log ("53300" for no free
// connection slot), or nothing.
std::string_view StateOf(const platform::Error& err);

// The statements of tables.cpp, in the order of `Store::TableStatement`, and the schema
// version that adds the function of an import (version 5).
std::vector<std::string> TableStatements();
std::string_view TablesMigration();

}  // namespace tarvex::store::pg
