#include "httpapi/pages.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "model/rate.h"

namespace tarvex::httpapi {

namespace {

using platform::DateTime;
using platform::Error;
using platform::TemplateData;
using platform::http::ResponseWriter;

// No script may run and no other site may frame a page; the one style sheet is the layout's
// own, allowed by its hash; forms post only back here.
const std::string& contentSecurityPolicy() {
  static const std::string csp = "default-src 'none'; style-src '" +
                                 std::string(embeddedStyleHash) +
                                 "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  return csp;
}

void setPageHeaders(ResponseWriter& w) {
  platform::http::Headers& h = w.header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Vary", "Accept");
  h.Set("Content-Security-Policy", contentSecurityPolicy());
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

// A validity day as a keeper reads it: the date alone when it is a whole day in UTC (as every
// form and every date-only text makes it), else the full instant in its own offset.
std::string dayText(const DateTime& d) {
  if (d.offset() == 0 && d.nanos() == 0 && d.seconds() % 86400 == 0) return d.DateOnly();
  return d.RFC3339();
}

// An instant to the second, for the table, where the fraction would only widen its column.
std::string secondsText(const DateTime& d) {
  std::string s = d.RFC3339();
  if (const std::size_t dot = s.find('.'); dot != std::string::npos)
    s.erase(dot, s.find_first_of("Z+-", dot) - dot);
  return s;
}

// The rate's state on `today`: retired once its last valid day has passed, starting later
// while its first day is still to come, else active.
std::string_view statusText(const model::Rate& r, const DateTime& today) {
  if (r.ValidTo && r.ValidTo->Before(today)) return "retired";
  if (platform::TodayUTC(r.ValidFrom).After(today)) return "starts later";
  return "active";
}

// A rate can be retired until its last valid day has passed (the store's own rule).
bool retirable(const model::Rate& r, const DateTime& today) {
  return !r.ValidTo || !r.ValidTo->Before(today);
}

TemplateData rateData(const model::Rate& r, const DateTime& today) {
  TemplateData d;
  d.Set("id", r.RateID)
      .Set("href", ratePath(r.RateID))
      .Set("country", r.Country)
      .Set("has_city", r.City.has_value())
      .Set("city", r.City.value_or(""))
      .Set("currency", r.Currency)
      .Set("full_day", r.FullDay)
      .Set("partial_day_min8h", r.PartialDayMin8h)
      .Set("arrival_day", r.ArrivalDay)
      .Set("departure_day", r.DepartureDay)
      .Set("valid_from", dayText(r.ValidFrom))
      .Set("has_valid_to", r.ValidTo.has_value())
      .Set("valid_to", r.ValidTo ? dayText(*r.ValidTo) : std::string())
      .Set("status", statusText(r, today))
      .Set("source_regulation", r.SourceRegulation)
      .Set("created_by", r.CreatedBy)
      .Set("created_at", r.CreatedAt.RFC3339())
      .Set("created_at_seconds", secondsText(r.CreatedAt))
      .Set("has_attestation", r.RateChangeAttestationRef.has_value())
      .Set("attestation", r.RateChangeAttestationRef.value_or(""));
  return d;
}

// The create form's fields, in the order the form shows them.
constexpr std::string_view kCreateFields[] = {
    "country",     "city",          "currency",   "full_day", "partial_day_min8h",
    "arrival_day", "departure_day", "valid_from", "valid_to", "source_regulation",
};

// The field a refusal of the create form is about: the one its text begins with ("full_day
// \"x\" must be ...", "valid_to: ..."), or both days for an overlap of ranges.
std::vector<std::string_view> fieldsNamedBy(std::string_view text) {
  if (text.starts_with("per_diem_rate: overlaps")) return {"valid_from", "valid_to"};
  for (std::string_view f : kCreateFields) {
    if (text.size() > f.size() && text.starts_with(f) &&
        (text[f.size()] == ' ' || text[f.size()] == ',' || text[f.size()] == ':'))
      return {f};
  }
  return {};
}

TemplateData createFormData(const FormAnswer* create) {
  TemplateData d;
  TemplateData invalid;
  for (std::string_view f : kCreateFields)
    d.Set(std::string(f), create ? create->entered.Get(f) : std::string_view());
  if (create) {
    d.Set("error", create->err.text());
    for (std::string_view f : fieldsNamedBy(create->err.text())) invalid.Set(std::string(f), true);
  }
  d.Set("invalid", std::move(invalid));
  return d;
}

// Renders `view` in the layout and sends it; a set that cannot render it (a broken build) is
// answered as a plain failure rather than a half page.
void render(ResponseWriter& w, const PageContext& pc, int status, std::string_view view,
            TemplateData data) {
  data.Set("principal", pc.principal);
  auto html = pc.templates.Render(kLayoutView, view, data);
  if (!html) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.body().append(html.error().text()).push_back('\n');
    return;
  }
  setPageHeaders(w);
  w.WriteHeader(status);
  w.body().append(*html);
}

// The page number that the query key "page" names: 1 for anything but a number from 1 on.
std::size_t pageNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return 1;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n == 0 ? 1 : n;
}

// Unreserved bytes as they are, every other one percent-escaped: safe in a path segment and in
// a query value alike.
void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", b);
      out.append(esc, 3);
    }
  }
}

// Page `page` of the list for the filter `f`: the query the filter form sends, and the page.
std::string listPath(const store::ListFilter& f, std::size_t page) {
  std::string out = "/admin/per-diem-rates/?country=";
  appendEscaped(out, f.Country);
  if (f.ActiveOnly) out += "&active_only=true";
  return out + "&page=" + std::to_string(page);
}

}  // namespace

std::expected<std::shared_ptr<const platform::TemplateSet>, Error> AdminTemplates() {
  auto set = platform::TemplateSet::Parse("admin", embeddedPageFiles);
  if (!set) return std::unexpected(set.error());
  for (std::string_view view :
       {kLayoutView, kListView, kDetailView, kErrorView, kInForceView, kImportView})
    if (!set->Has(view))
      return std::unexpected(Error::New("template set admin has no view " + std::string(view)));
  return std::make_shared<const platform::TemplateSet>(*std::move(set));
}

std::string ratePath(std::string_view rateID) {
  std::string out = "/admin/per-diem-rates/";
  appendEscaped(out, rateID);
  return out;
}

void writeListPage(ResponseWriter& w, const PageContext& pc, int status, const store::ListFilter& f,
                   std::span<const store::RateRecord> rates, std::string_view page,
                   const FormAnswer* create, const Error* listErr) {
  TemplateData d;
  d.Set("title", "Per-diem rates");
  TemplateData filter;
  filter.Set("country", f.Country).Set("active_only", f.ActiveOnly);
  d.Set("filter", std::move(filter));
  d.Set("filtered", !f.Country.empty() || f.ActiveOnly);

  // The page's share of the listing.
  const std::size_t pages =
      std::max<std::size_t>(1, (rates.size() + kRatesPerPage - 1) / kRatesPerPage);
  const std::size_t shown = std::min(pageNumber(page), pages);
  const std::size_t from = (shown - 1) * kRatesPerPage;
  const std::span<const store::RateRecord> rows =
      rates.subspan(from, std::min(kRatesPerPage, rates.size() - from));
  TemplateData list = TemplateData::List();
  for (const store::RateRecord& r : rows) list.Add(rateData(r.Rate(), pc.today));
  d.Set("rates", std::move(list));
  d.Set("has_rates", !rates.empty());
  d.Set("count", std::to_string(rates.size()));
  d.Set("count_noun", rates.size() == 1 ? "rate" : "rates");
  if (pages > 1) {
    TemplateData nav;
    nav.Set("first", std::to_string(from + 1))
        .Set("last", std::to_string(from + rows.size()))
        .Set("number", std::to_string(shown))
        .Set("pages", std::to_string(pages))
        .Set("has_previous", shown > 1)
        .Set("previous_href", listPath(f, shown - 1))
        .Set("has_next", shown < pages)
        .Set("next_href", listPath(f, shown + 1));
    d.Set("paged", std::move(nav));
  }
  if (listErr) d.Set("list_error", listErr->text());
  d.Set("export_href", exportPath(f));

  d.Set("create", createFormData(create));
  render(w, pc, status, kListView, std::move(d));
}

void writeRatePage(ResponseWriter& w, const PageContext& pc, int status,
                   const store::RateRecord& record, const FormAnswer* retire) {
  const model::Rate r = record.Rate();
  TemplateData d;
  d.Set("title", "Rate " + r.RateID);
  TemplateData rate = rateData(r, pc.today);
  rate.Set("retirable", retirable(r, pc.today));
  rate.Set("retire_href", ratePath(r.RateID) + "/retire");
  d.Set("rate", std::move(rate));
  TemplateData form;
  form.Set("valid_to", retire ? retire->entered.Get("valid_to") : std::string_view());
  if (retire) form.Set("error", retire->err.text());
  d.Set("retire", std::move(form));
  render(w, pc, status, kDetailView, std::move(d));
}

std::string exportPath(const store::ListFilter& f) {
  std::string out = "/admin/per-diem-rates/tables?country=";
  appendEscaped(out, f.Country);
  if (f.ActiveOnly) out += "&active_only=true";
  return out;
}

void writeInForcePage(ResponseWriter& w, const PageContext& pc, int status,
                      const platform::Form& asked, const store::RateRecord* record,
                      std::string_view day, const Error* err) {
  TemplateData d;
  d.Set("title", "Rate in force");
  const std::string_view country = asked.Get("country");
  const std::string_view city = asked.Get("city");
  d.Set("country", country).Set("city", city).Set("on", asked.Get("on"));
  TemplateData invalid;
  if (err) {
    d.Set("error", err->text());
    const std::string_view text = err->text();
    for (std::string_view f : {"country", "city"})
      if (text.starts_with(f) && text.size() > f.size() &&
          (text[f.size()] == ' ' || text[f.size()] == ':'))
        invalid.Set(std::string(f), true);
    if (text.starts_with("on ")) invalid.Set("on", true);
  }
  d.Set("invalid", std::move(invalid));
  if (record) {
    const model::Rate r = record->Rate();
    // The country by its code: the register knows no country's name.
    std::string why;
    if (city.empty()) {
      why = std::string(country) + "'s own rate";
    } else if (r.City) {
      why = std::string(city) + "'s own rate";
    } else {
      why = std::string(country) + "'s rate; " + std::string(city) + " has none on that day";
    }
    d.Set("found", true).Set("day", day).Set("why", why);
    d.Set("rate", rateData(r, pc.today));
  }
  render(w, pc, status, kInForceView, std::move(d));
}

void writeImportPage(ResponseWriter& w, const PageContext& pc, int status, const importAnswer& a) {
  TemplateData d;
  d.Set("title", "Import a table");
  TemplateData form;
  const platform::Form none;
  const platform::Form& entered = a.entered ? *a.entered : none;
  form.Set("table", entered.Get("table"))
      .Set("effective", entered.Get("effective"))
      .Set("supersede", entered.Get("supersede") == "true");
  d.Set("form", std::move(form));
  if (a.err) {
    d.Set("error", a.err->text());
    TemplateData refused = TemplateData::List();
    for (const importRefusal& r : a.refused) {
      TemplateData row;
      row.Set("row", std::to_string(r.row))
          .Set("line", r.line ? std::to_string(r.line) : std::string())
          .Set("error", r.error);
      refused.Add(std::move(row));
    }
    d.Set("has_refused", !a.refused.empty());
    d.Set("refused", std::move(refused));
  }
  if (a.outcome) {
    const store::TableOutcome& o = *a.outcome;
    d.Set(a.dryRun ? "checked" : "stored", true);
    TemplateData created = TemplateData::List();
    for (const store::RateRecord& r : o.Created) created.Add(rateData(r.Rate(), pc.today));
    TemplateData retired = TemplateData::List();
    for (const store::RateRecord& r : o.Retired) retired.Add(rateData(r.Rate(), pc.today));
    d.Set("created", std::move(created))
        .Set("created_count", std::to_string(o.Created.size()))
        .Set("created_noun", o.Created.size() == 1 ? "rate" : "rates")
        .Set("has_retired", !o.Retired.empty())
        .Set("retired", std::move(retired))
        .Set("retired_count", std::to_string(o.Retired.size()));
  }
  render(w, pc, status, kImportView, std::move(d));
}

void writeErrorPage(ResponseWriter& w, const PageContext& pc, int status, const Error& err) {
  TemplateData d;
  const std::string reason(reasonPhrase(status));
  d.Set("title", std::to_string(status) + " " + reason)
      .Set("status", std::to_string(status))
      .Set("reason", reason)
      .Set("error", err.text());
  render(w, pc, status, kErrorView, std::move(d));
}

void writeSeeOther(ResponseWriter& w, std::string_view rateID) {
  setPageHeaders(w);
  w.header().Set("Location", ratePath(rateID));
  w.WriteHeader(303);
}

}  // namespace tarvex::httpapi
