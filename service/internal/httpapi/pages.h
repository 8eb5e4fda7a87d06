// The keepers' pages: the "admin" template set compiled into the binary, and the HTML answers
// of the routes for clients that prefer a page (see negotiate.h). The endpoints in rates.cpp and
// tables.cpp choose between these and the JSON envelopes; the views themselves are the files under
// pages/, one per view name plus the layout around them, the error page, and the parts that
// views include by name ({{> per_diem_rates_fields.html}}).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/base/errors.h"
#include "platform/base/form.h"
#include "platform/base/templates.h"
#include "platform/http/response.h"
#include "store/record.h"
#include "store/store.h"

namespace tarvex::httpapi {

// AdminTemplates()
// The "admin" template set, parsed from the files compiled in. An error only for a build whose
// files are broken; the entry point refuses to start with it.
std::expected<std::shared_ptr<const platform::TemplateSet>, platform::Error> AdminTemplates();

// The files under pages/ and the CSP source of style.css ("sha256-<base64>"), as the build
// embedded them (cmake/EmbedPages.cmake).
extern const std::span<const platform::TemplateSet::File> embeddedPageFiles;
extern const std::string_view embeddedStyleHash;

// The views of the set that the routes answer with.
inline constexpr std::string_view kLayoutView = "layout.html";
inline constexpr std::string_view kListView = "per_diem_rates_list.html";
inline constexpr std::string_view kDetailView = "per_diem_rates_detail.html";
inline constexpr std::string_view kErrorView = "error.html";
inline constexpr std::string_view kInForceView = "per_diem_rates_in_force.html";
inline constexpr std::string_view kImportView = "per_diem_rates_import.html";

// PageContext
// What every page says besides its content: who the caller is, and the day the rates' status
// is told for.
struct PageContext {
  const platform::TemplateSet& templates;
  std::string principal;
  platform::DateTime today;  // 00:00:00 UTC of the current day
};

// FormAnswer
// A form that was refused: the fields as they were sent (kept in the form's inputs) and the
// error's text, shown by the form.
struct FormAnswer {
  const platform::Form& entered;
  const platform::Error& err;
};

// How many rates one list page shows, so that a page is rendered in milliseconds however large
// the register: the table is cut into pages of the listing's order, chosen by the query key
// "page" (1, 2, ...), which only the pages read.
inline constexpr std::size_t kRatesPerPage = 200;

// writeListPage()
// The list: the filter form holding `f`, page `page` of the table of `rates` (the text of the
// query key "page"; anything but a page number is the first page, a number past the last the
// last), and the create form, empty or as `create` sent it with its error. `listErr`, when
// set, takes the table's place.
void writeListPage(platform::http::ResponseWriter& w, const PageContext& pc, int status,
                   const store::ListFilter& f, std::span<const store::RateRecord> rates,
                   std::string_view page, const FormAnswer* create = nullptr,
                   const platform::Error* listErr = nullptr);

// writeRatePage()
// One rate: every field, and the retire form while the rate can still be retired, empty or as
// `retire` sent it with its error.
void writeRatePage(platform::http::ResponseWriter& w, const PageContext& pc, int status,
                   const store::RateRecord& rate, const FormAnswer* retire = nullptr);

// writeInForcePage()
// The in-force form holding what `asked` sent (country, city, on), and either the answer for
// `day`: `rate` with why it is the one (the city's own rate, or the country's because the city
// has none that day), or `err` tied to the form. Neither: the empty form.
void writeInForcePage(platform::http::ResponseWriter& w, const PageContext& pc, int status,
                      const platform::Form& asked, const store::RateRecord* rate,
                      std::string_view day, const platform::Error* err = nullptr);

// importRefusal
// A refused row of a table as the import page lists it.
struct importRefusal {
  std::size_t row;
  std::size_t line;  // 0: none (a JSON table)
  std::string error;
};

// importAnswer
// What an import of the page's form came to: nothing yet (the empty form), a refusal (`err`,
// with the refused rows), a dry run's result, or the stored table.
struct importAnswer {
  const platform::Form* entered = nullptr;  // table, effective, supersede as sent
  const platform::Error* err = nullptr;
  std::span<const importRefusal> refused;
  const store::TableOutcome* outcome = nullptr;
  bool dryRun = false;
};

// writeImportPage()
// The import form, kept as sent, with the answer above it: a dry run's rates to be created and
// retired and a form that posts the same table to store it; the stored table; or the refusal
// with every refused row.
void writeImportPage(platform::http::ResponseWriter& w, const PageContext& pc, int status,
                     const importAnswer& a);

// The path of the CSV table of the list for `f` (the list's own filter keys).
std::string exportPath(const store::ListFilter& f);

// writeErrorPage()
// A refusal with no form to show it by (not found, a failing store): status and text.
void writeErrorPage(platform::http::ResponseWriter& w, const PageContext& pc, int status,
                    const platform::Error& err);

// writeSeeOther()
// The answer to a form that succeeded: 303 to the rate's page, so a reload does not post again.
void writeSeeOther(platform::http::ResponseWriter& w, std::string_view rateID);

// The path of a rate's page, its id percent-escaped as one path segment.
std::string ratePath(std::string_view rateID);

}  // namespace tarvex::httpapi
