// The table endpoints beside the rate routes: the rate in force for a place and a day, a
// listing as a CSV table, and a table of rates imported all at once.
#include "httpapi/tables.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpapi/negotiate.h"
#include "httpapi/pages.h"
#include "httpapi/rates.h"
#include "platform/base/csv.h"
#include "platform/base/datetime.h"
#include "platform/base/form.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"

namespace tarvex::httpapi {
namespace tables_endpoints {
namespace {

using platform::Error;
using platform::JsonWriter;
using platform::http::Request;
using platform::http::ResponseWriter;

// A JSON answer: its status, the Content-Type and the compact body with its line feed, as the
// rate routes write theirs.
template <class Body>
void answerJSON(ResponseWriter& w, int status, Body&& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string& out = w.body();
  JsonWriter j(out, platform::JsonEscaping::Response);
  body(j);
  out.push_back('\n');
}

void answerErr(ResponseWriter& w, int status, const Error& err) {
  if (status == 503) w.header().Set("Retry-After", "1");
  answerJSON(w, status, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.String(err.text());
    j.EndObject();
  });
}

// The status of a store's error, as the rate routes answer it: a backend that cannot be had at
// the moment is 503, any other failure of its own 500; `ifNamed` for the one sentinel that the
// route answers itself.
int statusFor(const Error& err, const Error& named, int ifNamed) {
  if (Is(err, store::ErrTemporarilyUnavailable)) return 503;
  if (Is(err, store::ErrUnavailable)) return 500;
  return !named.ok() && Is(err, named) ? ifNamed : 500;
}

// A place's country and city checked with the create's own rules and texts: a proposed rate
// that passes everything else, so that only these two can fail.
Error checkPlace(std::string_view country, const std::optional<std::string>& city) {
  model::NewRateInput probe;
  probe.Country = country;
  probe.City = city;
  probe.Currency = "EUR";
  probe.FullDay = probe.PartialDayMin8h = probe.ArrivalDay = probe.DepartureDay = "0.00";
  probe.ValidFrom = platform::FarFuture();
  probe.SourceRegulation = "-";
  return probe.Validate();
}

// The bytes of `s` with each byte that is not UTF-8 as U+FFFD, as the JSON answers show them.
void appendValidUTF8(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const platform::UTF8Char u = platform::DecodeUTF8(s.substr(i));
    if (u.len == 0) {
      out.append(platform::kReplacementUTF8);
      ++i;
    } else {
      out.append(s.substr(i, u.len));
      i += u.len;
    }
  }
}

// A validity day as a spreadsheet shows it: YYYY-MM-DD when it is 00:00 UTC, as every day
// read from a form or a table is; any other instant in full, so that it imports as it was.
std::string dayText(const platform::DateTime& t) {
  const bool midnightUTC = t.offset() == 0 && t.nanos() == 0 && t.seconds() % 86400 == 0;
  return midnightUTC ? t.DateOnly() : t.RFC3339();
}

constexpr std::string_view kHeader[] = {"rate_id",
                                        "country",
                                        "city",
                                        "currency",
                                        "full_day",
                                        "partial_day_min8h",
                                        "arrival_day",
                                        "departure_day",
                                        "valid_from",
                                        "valid_to",
                                        "source_regulation",
                                        "created_by",
                                        "created_at",
                                        "rate_change_attestation_ref"};

void appendRow(std::string& out, const model::Rate& r) {
  const std::string from = dayText(r.ValidFrom);
  const std::string to = r.ValidTo ? dayText(*r.ValidTo) : std::string();
  const std::string at = r.CreatedAt.RFC3339();
  const std::string_view cells[] = {r.RateID,
                                    r.Country,
                                    r.City ? std::string_view(*r.City) : std::string_view(),
                                    r.Currency,
                                    r.FullDay,
                                    r.PartialDayMin8h,
                                    r.ArrivalDay,
                                    r.DepartureDay,
                                    from,
                                    to,
                                    r.SourceRegulation,
                                    r.CreatedBy,
                                    at,
                                    r.RateChangeAttestationRef
                                        ? std::string_view(*r.RateChangeAttestationRef)
                                        : std::string_view()};
  std::string clean;
  std::vector<std::string> owned;
  owned.reserve(std::size(cells));
  std::vector<std::string_view> views;
  views.reserve(std::size(cells));
  for (std::string_view c : cells) {
    clean.clear();
    appendValidUTF8(clean, c);
    owned.push_back(clean);
    views.push_back(owned.back());
  }
  platform::AppendCsvRecord(out, views);
}

void writeRates(JsonWriter& j, std::string_view key, const std::vector<store::RateRecord>& rates) {
  j.Key(key);
  j.BeginArray();
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i > 0) j.buffer().push_back(',');
    j.buffer().append(rates[i].JSON());
  }
  j.EndArray();
}

struct refusal {
  const tableRow* row;
  Error err;
};

std::string tableRefusalText(std::size_t refused, std::size_t rows) {
  return "table: " + std::to_string(refused) + " of " + std::to_string(rows) +
         " rows refused; nothing stored";
}

// 400 or 409 with every refused row: its number, its line in a CSV table, and its error.
void answerRefusals(ResponseWriter& w, int status, const std::vector<refusal>& refused,
                    std::size_t rows) {
  answerJSON(w, status, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("error");
    j.String(tableRefusalText(refused.size(), rows));
    j.Key("rows");
    j.BeginArray();
    for (const refusal& r : refused) {
      j.BeginObject();
      j.Key("error");
      j.String(r.err.text());
      if (r.row->line != 0) {
        j.Key("line");
        j.Int(static_cast<int64_t>(r.row->line));
      }
      j.Key("row");
      j.Int(static_cast<int64_t>(r.row->number));
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  });
}

// What a page says besides its content: the caller, and today (UTC) for the rates' status.
PageContext tablePage(const Dependencies& d, const Request& r) {
  return PageContext{*d.Templates, principalFrom(r.ctx()), platform::TodayUTC(d.Now())};
}

// 201 with the created and the retired rates, or 200 for a dry run with what they would be.
void answerOutcome(ResponseWriter& w, int status, const store::TableOutcome& o, bool dryRun) {
  answerJSON(w, status, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("dry_run");
    j.Bool(dryRun);
    writeRates(j, "rates", o.Created);
    writeRates(j, "retired", o.Retired);
    j.EndObject();
  });
}

}  // namespace
}  // namespace tables_endpoints

using namespace tables_endpoints;

platform::Task<void> Dependencies::InForce(ResponseWriter& w, const Request& r) const {
  const platform::Form q = platform::ParseQueryLenient(r.rawQuery());
  // A keeper's browser gets the page: the empty form first, then the answer under it.
  const bool page = Templates && Templates->Has(kInForceView) && PrefersHTML(r);
  auto fail = [&](int status, const Error& err) {
    if (!page) return answerErr(w, status, err);
    if (status == 503) w.header().Set("Retry-After", "1");
    writeInForcePage(w, tablePage(*this, r), status, q, nullptr, "", &err);
  };
  if (page && q.all().empty())
    co_return writeInForcePage(w, tablePage(*this, r), 200, q, nullptr, "");

  const std::string country(q.Get("country"));
  std::optional<std::string> city;
  if (std::string_view c = q.Get("city"); !c.empty()) city = std::string(c);
  if (Error err = checkPlace(country, city); !err.ok()) co_return fail(400, err);
  platform::DateTime on;
  if (std::string_view day = q.Get("on"); !day.empty()) {
    auto d = platform::ParseDateOnly(day);
    if (!d) co_return fail(400, Wrap("on must be YYYY-MM-DD: ", d.error()));
    on = *d;
  } else {
    on = platform::TodayUTC(Now());
  }

  auto rate = co_await Store->InForce(r.ctx(), country, city, on);
  if (!rate) co_return fail(statusFor(rate.error(), store::ErrNoRateInForce, 404), rate.error());
  if (page) co_return writeInForcePage(w, tablePage(*this, r), 200, q, &*rate, on.DateOnly());
  answerJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject();
    j.Key("rate");
    j.buffer().append(rate->JSON());
    j.buffer().push_back('}');
  });
}

platform::Task<void> Dependencies::ExportTable(ResponseWriter& w, const Request& r) const {
  // The listing's own filter, read as the listing reads it.
  const platform::Form q = platform::ParseQueryLenient(r.rawQuery());
  store::ListFilter f;
  f.Country = q.Get("country");
  f.ActiveOnly = q.Get("active_only") == "true";

  auto rates = co_await Store->List(r.ctx(), f);
  if (!rates) co_return answerErr(w, statusFor(rates.error(), Error(), 500), rates.error());

  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  // The file is named for the country only when that is a country code: nothing a client
  // sent goes into the header otherwise.
  const bool named = !f.Country.empty() && checkPlace(f.Country, std::nullopt).ok();
  w.header().Set("Content-Disposition", "attachment; filename=\"per-diem-rates" +
                                            (named ? "-" + f.Country : std::string()) +
                                            (f.ActiveOnly ? "-active" : "") + ".csv\"");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  std::string& out = w.body();
  // The byte order mark tells a spreadsheet that the table is UTF-8.
  out.append("\xEF\xBB\xBF");
  platform::AppendCsvRecord(out, kHeader);
  for (const store::RateRecord& rate : *rates) appendRow(out, rate.Rate());
}

platform::Task<void> Dependencies::ImportTable(ResponseWriter& w, const Request& r) const {
  // The import page's form posts the table as its field "table", beside the query's keys;
  // any other body is the table itself, the keys in the query.
  auto type = platform::ParseMediaType(r.header("Content-Type").value_or(""));
  const bool fromForm = type && type->type == "application/x-www-form-urlencoded";
  const bool page = Templates && Templates->Has(kImportView) && PrefersHTML(r);
  platform::Form q;
  std::vector<refusal> refused;
  const store::TableOutcome* done = nullptr;
  std::size_t rowCount = 0;
  // Every answer: JSON, or for a keeper's browser the import page with the form as sent.
  auto answer = [&](int status, const Error* err) {
    if (!page) {
      if (!refused.empty()) return answerRefusals(w, status, refused, rowCount);
      if (err) return answerErr(w, status, *err);
      return answerOutcome(w, status, *done, status == 200);
    }
    if (status == 503) w.header().Set("Retry-After", "1");
    std::vector<importRefusal> rows;
    rows.reserve(refused.size());
    for (const refusal& x : refused)
      rows.push_back(importRefusal{x.row->number, x.row->line, x.err.text()});
    Error summary;
    if (!refused.empty()) summary = Error::New(tableRefusalText(refused.size(), rowCount));
    importAnswer a;
    a.entered = &q;
    a.err = refused.empty() ? err : &summary;
    a.refused = rows;
    a.outcome = done;
    a.dryRun = status == 200;
    writeImportPage(w, tablePage(*this, r), status, a);
  };

  if (fromForm) {
    auto f = platform::ParseRequestForm(r.header("Content-Type"), r.body(), r.bodyTruncated(),
                                        r.rawQuery());
    if (!f) {
      const Error err = Wrap("decode body: ", f.error());
      co_return answer(400, &err);
    }
    q = *std::move(f);
  } else {
    q = platform::ParseQueryLenient(r.rawQuery());
  }
  std::optional<platform::DateTime> effective;
  if (std::string_view day = q.Get("effective"); !day.empty()) {
    auto d = platform::ParseDateOnly(day);
    if (!d) {
      const Error err = Wrap("effective must be YYYY-MM-DD: ", d.error());
      co_return answer(400, &err);
    }
    effective = *d;
  }
  const bool supersede = q.Get("supersede") == "true";
  if (supersede && !effective) {
    const Error err = Error::New("supersede=true needs effective=YYYY-MM-DD");
    co_return answer(400, &err);
  }
  if (r.bodyTruncated()) {
    const Error err = Error::New("decode body: http: request body too large");
    co_return answer(400, &err);
  }

  const bool json = !fromForm && type && type->type == "application/json";
  const std::string_view table = fromForm ? q.Get("table") : r.body();
  auto rows = json ? parseTableJSON(table) : parseTableCSV(table, effective.has_value());
  if (!rows) co_return answer(400, &rows.error());
  rowCount = rows->size();

  // Every row as a single create judges it; the effective day is every row's first.
  store::TableImport t;
  t.Rows.reserve(rows->size());
  for (tableRow& row : *rows) {
    if (!row.in) {
      refused.push_back(refusal{&row, row.in.error()});
      continue;
    }
    if (effective) row.in->ValidFrom = *effective;
    if (Error err = row.in->Validate(); !err.ok()) {
      refused.push_back(refusal{&row, err});
      continue;
    }
    t.Rows.push_back(std::move(*row.in));
  }
  if (!refused.empty()) co_return answer(400, nullptr);
  if (supersede) t.SupersedeFrom = effective;
  t.DryRun = q.Get("dry_run") == "true";

  const std::string createdBy = principalFrom(r.ctx());
  const platform::DateTime now = Now();
  auto outcome = co_await Store->ImportTable(r.ctx(), t, createdBy, now);
  if (!outcome) {
    co_return answer(statusFor(outcome.error(), store::ErrOverlap, 409), &outcome.error());
  }
  if (!outcome->Refused.empty()) {
    // Every row reached the store, so the store's row i is the table's row i.
    for (const store::RowRefusal& x : outcome->Refused)
      refused.push_back(refusal{&(*rows)[x.Row], x.Err});
    co_return answer(409, nullptr);
  }
  done = &*outcome;
  answer(t.DryRun ? 200 : 201, nullptr);
}

platform::Task<void> Dependencies::ImportPage(ResponseWriter& w, const Request& r) const {
  if (!Templates || !Templates->Has(kImportView))
    co_return answerErr(w, 404, Error::New("per_diem_rate: not found"));
  writeImportPage(w, tablePage(*this, r), 200, importAnswer{});
}

void MountTables(platform::http::Mux& mux, Dependencies deps) {
  mux.Handle("GET /admin/per-diem-rates/in-force",
             [d = deps](ResponseWriter& w, const Request& r) { return d.InForce(w, r); });
  mux.Handle("GET /admin/per-diem-rates/tables",
             [d = deps](ResponseWriter& w, const Request& r) { return d.ExportTable(w, r); });
  mux.Handle("GET /admin/per-diem-rates/import",
             [d = deps](ResponseWriter& w, const Request& r) { return d.ImportPage(w, r); });
  mux.Handle(
      "POST /admin/per-diem-rates/tables",
      [d = std::move(deps)](ResponseWriter& w, const Request& r) { return d.ImportTable(w, r); });
}

}  // namespace tarvex::httpapi
