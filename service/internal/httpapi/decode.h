// The reading of create and retire request bodies, for the endpoints in rates.cpp.
// A body is JSON when its Content-Type begins with "application/json", else form fields
// (a URL-encoded body and the query string).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "model/rate.h"
#include "platform/base/errors.h"
#include "platform/http/request.h"

namespace tarvex::httpapi {

// retireReq
// The body of a retire request: the new last valid day as sent, not yet read as a date.
struct retireReq {
  std::string ValidTo;  // JSON key "valid_to"
};

// parseNewRate()
// The proposed rate that `r` carries. Validates nothing beyond what reading needs. Errors:
// "decode body: " + the JSON reader's error; "parse form: " + the form decoder's error;
// "valid_from: " or "valid_to: " + the date reader's error for a form date that is not
// YYYY-MM-DD. Each wraps its cause.
[[nodiscard]] std::expected<model::NewRateInput, platform::Error> parseNewRate(
    const platform::http::Request& r);

// parseNewRateJSON()
// The proposed rate in the JSON text `body`, as `parseNewRate` reads a JSON request.
[[nodiscard]] std::expected<model::NewRateInput, platform::Error> parseNewRateJSON(
    std::string_view body);

// parseRetire()
// The retire body that `r` carries; a missing `valid_to` reads as empty text. Errors:
// "decode body: " + the JSON reader's error; the form decoder's error itself, unprefixed.
[[nodiscard]] std::expected<retireReq, platform::Error> parseRetire(
    const platform::http::Request& r);

}  // namespace tarvex::httpapi
