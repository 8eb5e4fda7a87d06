/*
 * Turns create and retire requests into input records. The Content-Type picks a JSON or a form
 * reader; for create, both fill the same record, and a failed read returns an error instead of a
 * partly filled one. No state is kept between calls, and the rules for the values themselves are
 * left to the record's Validate.
 */
#include "httpapi/decode.h"

#include <string_view>

#include "platform/base/datetime.h"
#include "platform/base/form.h"
#include "platform/base/json.h"

namespace tarvex::httpapi {

namespace {

using platform::Error;
using platform::http::Request;

// A byte-wise prefix test: "application/json; charset=utf-8" and "application/json-seq"
// are JSON, "Application/JSON" is not.
bool isJSON(const Request& r) {
  // Without the header the test runs on an empty text and fails, so such a request is read as a
  // form.
  return r.header("Content-Type").value_or(std::string_view()).starts_with("application/json");
}

// The form of a request: the URL-encoded body (when the Content-Type says so), then the query.
std::expected<platform::Form, Error> requestForm(const Request& r) {
  // The truncation flag travels with the body, so a body cut short is refused and not read as if
  // it were complete.
  return platform::ParseRequestForm(r.header("Content-Type"), r.body(), r.bodyTruncated(),
                                    r.rawQuery());
}

std::expected<model::NewRateInput, Error> newRateFromJSON(const Request& r) {
  return parseNewRateJSON(r.body());
}

std::expected<model::NewRateInput, Error> newRateFromForm(const Request& r) {
  auto form = requestForm(r);
  if (!form) return std::unexpected(Wrap("parse form: ", form.error()));

  model::NewRateInput in;
  in.Country = form->Get("country");
  in.Currency = form->Get("currency");
  in.FullDay = form->Get("full_day");
  in.PartialDayMin8h = form->Get("partial_day_min8h");
  in.ArrivalDay = form->Get("arrival_day");
  in.DepartureDay = form->Get("departure_day");
  in.SourceRegulation = form->Get("source_regulation");
  // A form cannot tell an empty field from a missing one, so an empty city is no city.
  if (std::string_view city = form->Get("city"); !city.empty()) in.City = std::string(city);

  // A form date is a plain day such as 2024-12-31, where JSON takes a full timestamp. When both
  // dates are bad the error names valid_from, as it is read first.
  if (std::string_view from = form->Get("valid_from"); !from.empty()) {
    auto d = platform::ParseDateOnly(from);
    if (!d) return std::unexpected(Wrap("valid_from: ", d.error()));
    in.ValidFrom = *d;
  }
  if (std::string_view to = form->Get("valid_to"); !to.empty()) {
    auto d = platform::ParseDateOnly(to);
    if (!d) return std::unexpected(Wrap("valid_to: ", d.error()));
    in.ValidTo = *d;
  }
  return in;
}

}  // namespace

std::expected<model::NewRateInput, Error> parseNewRateJSON(std::string_view body) {
  model::NewRateInput in;
  // The table holds the addresses of members of `in`, so `in` must stay in place until the read is
  // done.
  const platform::JsonField fields[] = {
      {"country", &in.Country},
      {"city", &in.City},
      {"currency", &in.Currency},
      {"full_day", &in.FullDay},
      {"partial_day_min8h", &in.PartialDayMin8h},
      {"arrival_day", &in.ArrivalDay},
      {"departure_day", &in.DepartureDay},
      {"valid_from", &in.ValidFrom},
      {"valid_to", &in.ValidTo},
      {"source_regulation", &in.SourceRegulation},
  };
  if (Error err = platform::ReadJsonRecord(body, fields); !err.ok())
    return std::unexpected(Wrap("decode body: ", err));
  return in;
}

std::expected<model::NewRateInput, Error> parseNewRate(const Request& r) {
  return isJSON(r) ? newRateFromJSON(r) : newRateFromForm(r);
}

std::expected<retireReq, Error> parseRetire(const Request& r) {
  retireReq req;
  if (isJSON(r)) {
    // The target is text, so a value such as "not a date" passes here.
    const platform::JsonField fields[] = {{"valid_to", &req.ValidTo}};
    if (Error err = platform::ReadJsonRecord(r.body(), fields); !err.ok())
      return std::unexpected(Wrap("decode body: ", err));
    return req;
  }
  auto form = requestForm(r);
  if (!form) return std::unexpected(form.error());  // unlike create: no prefix
  req.ValidTo = form->Get("valid_to");
  return req;
}

}  // namespace tarvex::httpapi
