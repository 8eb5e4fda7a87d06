#include "httpapi/rates.h"

#include <any>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "httpapi/decode.h"
#include "httpapi/negotiate.h"
#include "httpapi/pages.h"
#include "model/rate.h"
#include "platform/base/form.h"
#include "platform/base/json.h"

namespace tarvex::httpapi {

namespace {

using platform::Error;
using platform::JsonWriter;
using platform::http::Request;
using platform::http::ResponseWriter;

// principalKey
// The key of the principal's name in a request's context. Nothing outside this file can name
// it, so only `WithPrincipal` puts a principal into a context and only `principalFrom` reads it.
struct principalKey {};

constexpr std::string_view listView = kListView;      // "per_diem_rates_list.html"
constexpr std::string_view detailView = kDetailView;  // "per_diem_rates_detail.html"

// The three envelopes. Their keys are written in ascending byte order.
struct listEnvelope {
  const store::ListFilter& filter;
  const store::RateListing& rates;  // read whole
};
struct recordEnvelope {
  const store::RateRecord& rate;
};
struct errorEnvelope {
  const Error& err;
};

// How long a listing is read on the io thread before the thread's other connections go first,
// and how many rates it reads between looks at the clock.
constexpr std::chrono::microseconds kListTurn{200};
constexpr std::size_t kListStep = 64;

// A list answer whose rates take up to this many bytes goes out whole, with its length; a
// longer one is streamed (chunked) as it is read, a piece of about `kListPiece` bytes at a
// time, so that neither the store's records nor their JSON are held for the whole list.
constexpr std::size_t kListBufferedMost = 64 << 10;
constexpr std::size_t kListPiece = 32 << 10;

// rateStream
// The rates of a list envelope after its "[", read from the listing as they are sent: each
// rate's JSON form as its record holds it, commas between, and the envelope's end with its line
// feed. Each piece lets go of the records it rendered. A failure of the store ends the stream
// (the connection is cut if the answer's start has gone out).
class rateStream final : public platform::http::BodyStream {
 public:
  explicit rateStream(store::RateListing rates) : listing(std::move(rates)) {}

  platform::Task<Step> Next(std::string& out) override {
    while (!ended && out.size() < kListPiece) {
      auto more = co_await listing.Fetch(kListStep);
      if (!more) {
        failure = more.error();
        co_return Step::kFailed;
      }
      for (const store::RateRecord& r : listing.Records()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(r.JSON());
      }
      listing.Forget();
      ended = !*more;
      if (turns.Due()) co_await turns.Yield();
    }
    if (!ended) co_return Step::kMore;
    out.append("]}\n");
    co_return Step::kDone;
  }

  // Why the stream failed; an empty error before that.
  const Error& error() const { return failure; }

 private:
  store::RateListing listing;
  platform::Turns turns{kListTurn};
  bool first = true;
  bool ended = false;
  Error failure;
};

// Reads the whole of `listing`, in turns that let the thread's other work run; the store's
// failure, if it fails.
platform::Task<Error> readWhole(store::RateListing& listing) {
  platform::Turns turns(kListTurn);
  for (;;) {
    auto more = co_await listing.Fetch(kListStep);
    if (!more) co_return more.error();
    if (!*more) co_return Error();
    if (turns.Due()) co_await turns.Yield();
  }
}

void writeJSON(JsonWriter& j, const recordEnvelope& e) {
  j.BeginObject();
  j.Key("rate");
  j.buffer().append(e.rate.JSON());
  j.buffer().push_back('}');
}

void writeJSON(JsonWriter& j, const errorEnvelope& e) {
  j.BeginObject();
  j.Key("error");
  j.String(e.err.text());
  j.EndObject();
}

// Status, JSON Content-Type and the compact body with its line feed, straight into the
// writer's buffer. The client may be gone by the time it is sent; nobody is told.
template <class Envelope>
void writeJSONResponse(ResponseWriter& w, int status, const Envelope& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string& out = w.body();
  JsonWriter j(out, platform::JsonEscaping::Response);
  writeJSON(j, body);
  out.push_back('\n');
}

// The list envelope's start, through the "[" of "rates".
void writeListHead(std::string& out, const store::ListFilter& f) {
  JsonWriter j(out, platform::JsonEscaping::Response);
  j.BeginObject();
  j.Key("filter");
  j.BeginObject();
  j.Key("Country");
  j.String(f.Country);
  j.Key("ActiveOnly");
  j.Bool(f.ActiveOnly);
  j.EndObject();
  j.Key("rates");
  out.push_back('[');
}

// A client that prefers HTML gets the page of `view`, when the template set has it; every
// other request gets JSON, exactly as if there were no pages.
bool answersWithPage(const Dependencies& d, const Request& r, std::string_view view) {
  return d.Templates && d.Templates->Has(view) && PrefersHTML(r);
}

// What a page says besides its content. The clock is read for the rates' status, and only
// for a page: a JSON answer never reads it on a read.
PageContext pageFor(const Dependencies& d, const Request& r) {
  return PageContext{*d.Templates, principalFrom(r.ctx()), platform::TodayUTC(d.Now())};
}

void writePage(const Dependencies& d, ResponseWriter& w, const Request& r, int status,
               const listEnvelope& e) {
  writeListPage(w, pageFor(d, r), status, e.filter, e.rates.Records(),
                platform::ParseQueryLenient(r.rawQuery()).Get("page"));
}

// A rate that a form created or retired is shown by sending the browser to its page.
void writePage(const Dependencies& d, ResponseWriter& w, const Request& r, int status,
               const recordEnvelope& e) {
  if (r.method() == "POST") return writeSeeOther(w, e.rate.Rate().RateID);
  writeRatePage(w, pageFor(d, r), status, e.rate);
}

// writeOK()
// A success answer: the envelope as JSON, or for a client that prefers HTML the page of
// `view` (a form's success: 303 to the rate's page).
template <class Envelope>
void writeOK(const Dependencies& d, ResponseWriter& w, const Request& r, int status,
             const Envelope& body, std::string_view view) {
  if (answersWithPage(d, r, view)) return writePage(d, w, r, status, body);
  writeJSONResponse(w, status, body);
}

// writeErr()
// A failure answer: the error envelope with `err`'s full text, or for a client that prefers
// HTML the error page with the same status and text. REQUIRES: `err` is a failure.
void writeErr(const Dependencies& d, ResponseWriter& w, const Request& r, int status,
              const Error& err) {
  // The backend tries its database again within a quarter of a second: a second covers it.
  if (status == 503) w.header().Set("Retry-After", "1");
  if (answersWithPage(d, r, kErrorView)) return writeErrorPage(w, pageFor(d, r), status, err);
  writeJSONResponse(w, status, errorEnvelope{err});
}

// The form whose request was refused: create's is on the list page, retire's on the rate's.
enum class formOf { create, retire };

// writeRefusal()
// A refused create or retire. For a client that prefers HTML a refusal of what was asked (400,
// 409) is the page its form is on, with the same status, the fields kept as they were sent and
// the error's text by the form; everything else is answered as by `writeErr`.
platform::Task<void> writeRefusal(const Dependencies& d, ResponseWriter& w, const Request& r,
                                  int status, Error err, formOf form) {
  const std::string_view view = form == formOf::create ? listView : detailView;
  if ((status != 400 && status != 409) || !answersWithPage(d, r, view))
    co_return writeErr(d, w, r, status, err);

  // A form that cannot be read keeps nothing; its error says why.
  auto sent = platform::ParseRequestForm(r.header("Content-Type"), r.body(), r.bodyTruncated(),
                                         r.rawQuery());
  const platform::Form entered = sent ? *std::move(sent) : platform::Form();
  const FormAnswer answer{entered, err};
  const PageContext pc = pageFor(d, r);
  if (form == formOf::create) {
    const store::ListFilter all;
    auto rates = co_await d.Store->List(r.ctx(), all);
    if (!rates) co_return writeListPage(w, pc, status, all, {}, "", &answer, &rates.error());
    co_return writeListPage(w, pc, status, all, *rates, "", &answer);
  }
  auto rate = co_await d.Store->Get(r.ctx(), r.PathValue("rate_id"));
  // No rate, no page to show the form on: the refusal alone.
  if (!rate) co_return writeErrorPage(w, pc, status, err);
  writeRatePage(w, pc, status, *rate, &answer);
}

// The store operation whose error is being answered.
enum class storeOp { list, get, create, retire };

// statusFor()
// The one place where a store's error becomes a status. Each operation recognises the
// sentinels it can return, through any wrapping; anything else is a failure of the backend
// (500), except on retire, where it is the store refusing the request's date (400) unless the
// backend marked it as its own failure; a backend that cannot be reached at the moment, or
// cannot serve as it is set up, is 503.
int statusFor(const Error& err, storeOp op) {
  using enum storeOp;
  if (Is(err, store::ErrTemporarilyUnavailable)) return 503;
  if (Is(err, store::ErrMisconfigured)) return 503;
  if (Is(err, store::ErrUnavailable)) return 500;
  if ((op == get || op == retire) && Is(err, store::ErrNotFound)) return 404;
  if ((op == create || op == retire) && Is(err, store::ErrOverlap)) return 409;
  if (op == retire && Is(err, store::ErrAlreadyRetired)) return 409;
  return op == retire ? 400 : 500;
}

}  // namespace

platform::Context WithPrincipal(const platform::Context& ctx, std::string sub) {
  return ctx.WithValue<principalKey>(std::move(sub));
}

std::string principalFrom(const platform::Context& ctx) {
  const std::any* v = ctx.Value<principalKey>();
  const std::string* name = v ? std::any_cast<std::string>(v) : nullptr;
  return name ? *name : std::string("unknown");
}

platform::Task<void> Dependencies::List(ResponseWriter& w, const Request& r) const {
  // A pair that does not decode is skipped: a listing never fails on its query.
  const platform::Form q = platform::ParseQueryLenient(r.rawQuery());
  store::ListFilter f;
  f.Country = q.Get("country");  // as sent: the store decides what it matches
  f.ActiveOnly = q.Get("active_only") == "true";

  auto rates = co_await Store->ListInPieces(r.ctx(), f);
  if (!rates)
    co_return writeErr(*this, w, r, statusFor(rates.error(), storeOp::list), rates.error());
  if (answersWithPage(*this, r, listView)) {
    const Error err = co_await readWhole(*rates);
    if (!err.ok()) co_return writeErr(*this, w, r, statusFor(err, storeOp::list), err);
    co_return writePage(*this, w, r, 200, listEnvelope{f, *rates});
  }

  // The rates follow the envelope's start as the store yields them: whole while they are few,
  // streamed once they pass `kListBufferedMost`. Until then a failure is still answered.
  w.header().Set("Content-Type", "application/json");
  std::string& out = w.body();
  writeListHead(out, f);
  const std::size_t headSize = out.size();
  auto rest = std::make_unique<rateStream>(std::move(*rates));
  std::string piece;
  for (;;) {
    piece.clear();
    const auto step = co_await rest->Next(piece);
    if (step == rateStream::Step::kFailed) {
      w.reset();
      co_return writeErr(*this, w, r, statusFor(rest->error(), storeOp::list), rest->error());
    }
    out.append(piece);
    if (step == rateStream::Step::kDone) co_return;
    if (out.size() - headSize > kListBufferedMost) break;
  }
  w.WriteStream(std::move(rest));
}

platform::Task<void> Dependencies::Get(ResponseWriter& w, const Request& r) const {
  auto rate = co_await Store->Get(r.ctx(), r.PathValue("rate_id"));
  if (!rate) co_return writeErr(*this, w, r, statusFor(rate.error(), storeOp::get), rate.error());
  writeOK(*this, w, r, 200, recordEnvelope{*rate}, detailView);
}

platform::Task<void> Dependencies::Create(ResponseWriter& w, const Request& r) const {
  const platform::Context& ctx = r.ctx();
  auto in = parseNewRate(r);
  if (!in) co_return co_await writeRefusal(*this, w, r, 400, in.error(), formOf::create);
  if (Error err = in->Validate(); !err.ok())
    co_return co_await writeRefusal(*this, w, r, 400, err, formOf::create);

  const std::string createdBy = principalFrom(ctx);
  const platform::DateTime now = Now();
  auto rate = co_await Store->Create(ctx, *in, createdBy, now);
  if (!rate)
    co_return co_await writeRefusal(*this, w, r, statusFor(rate.error(), storeOp::create),
                                    rate.error(), formOf::create);
  w.header().Set("Location", "/admin/per-diem-rates/" + (*rate)->RateID);  // the new resource
  writeOK(*this, w, r, 201, recordEnvelope{*rate}, detailView);
}

platform::Task<void> Dependencies::Retire(ResponseWriter& w, const Request& r) const {
  const platform::Context& ctx = r.ctx();
  const std::string_view rateID = r.PathValue("rate_id");
  auto req = parseRetire(r);
  if (!req) co_return co_await writeRefusal(*this, w, r, 400, req.error(), formOf::retire);
  // Retiring takes a calendar day in both encodings, never a timestamp.
  auto validTo = platform::ParseDateOnly(req->ValidTo);
  if (!validTo)
    co_return co_await writeRefusal(
        *this, w, r, 400, Wrap("valid_to must be YYYY-MM-DD: ", validTo.error()), formOf::retire);

  const std::string performedBy = principalFrom(ctx);
  const platform::DateTime now = Now();
  auto rate = co_await Store->Retire(ctx, rateID, *validTo, performedBy, now);
  if (!rate)
    co_return co_await writeRefusal(*this, w, r, statusFor(rate.error(), storeOp::retire),
                                    rate.error(), formOf::retire);
  writeOK(*this, w, r, 200, recordEnvelope{*rate}, detailView);
}

void Mount(platform::http::Mux& mux, Dependencies deps) {
  // Each route keeps its own copy; the copies share the store, the templates and the clock.
  // The route's handler lives as long as the mux, so the endpoint's task may refer to it.
  mux.Handle("GET /admin/per-diem-rates/{$}",
             [d = deps](ResponseWriter& w, const Request& r) { return d.List(w, r); });
  mux.Handle("POST /admin/per-diem-rates/{$}",
             [d = deps](ResponseWriter& w, const Request& r) { return d.Create(w, r); });
  mux.Handle("GET /admin/per-diem-rates/{rate_id}",
             [d = deps](ResponseWriter& w, const Request& r) { return d.Get(w, r); });
  mux.Handle("POST /admin/per-diem-rates/{rate_id}/retire",
             [d = deps](ResponseWriter& w, const Request& r) { return d.Retire(w, r); });
  MountTables(mux, std::move(deps));
}

}  // namespace tarvex::httpapi
