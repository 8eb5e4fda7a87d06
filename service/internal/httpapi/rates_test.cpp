/*
 * Checks what the rate endpoints answer and what they ask of the store, first by calling the
 * `Dependencies` methods directly and then through a real router set up by `Mount`. A request goes
 * from `msg` through an endpoint to `FakeStore`, which notes its arguments and returns the set
 * error or a made rate; `answer` or `route` then folds the response into one string to compare.
 * The fixture holds the store, clock and context that these steps share, so a test sets them
 * before serving and reads them afterwards. GoogleTest builds a new fixture for each test, but
 * tests that loop over cases keep theirs and reset the recorded calls or the clock count
 * themselves.
 */
#include "httpapi/rates.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/rate.h"
#include "model/rate_testing.h"
#include "platform/base/form.h"
#include "platform/base/json.h"
#include "platform/runtime/task.h"
#include "store/store.h"
#include "testing/task_testing.h"

namespace tarvex::httpapi {
namespace {

using platform::Context;
using platform::DateTime;
using platform::Error;
using platform::http::Message;
using platform::http::Mux;
using platform::http::Request;
using platform::http::ResponseWriter;

// A RateStore that records its calls and answers with what the test set up: `failWith` when
// set, else a rate made from the arguments. With `waits` set, each operation first waits until
// the test resumes it (`ResumeParked`), as a backend that waits for its database would.
class FakeStore final : public store::RateStore {
 public:
  // A default `Error` is ok and means success. The operations note their arguments before they
  // look at this, so a failed call is still found in `ops`.
  Error failWith;
  std::vector<model::Rate> listed;  // what List returns
  model::Rate stored;               // what Get returns, and Retire with the new ValidTo
  // Looked at when an operation starts, so a change takes effect with the next call and does not
  // release one that is already waiting.
  bool waits = false;

  // An entry is added only once the operation is past its wait, so a parked call is not listed
  // yet.
  std::vector<std::string> ops;  // "List", "Get PDR-1", ...
  // The got fields hold the arguments of the latest call that sets them. Clearing `ops` does not
  // clear them, so read them only after a request that is known to have reached the store.
  store::ListFilter gotFilter;
  model::NewRateInput gotInput;
  std::string gotPrincipal;
  DateTime gotNow;
  DateTime gotValidTo;

  // Resumes the operation that waits; false when none does.
  bool ResumeParked() {
    // An empty handle must not be resumed, so the call reports that nothing was waiting.
    if (!parked) return false;
    // The handle is taken out before it is resumed: the coroutine runs on inside `resume()` and
    // may park again, and clearing the field afterwards would lose that new handle.
    std::exchange(parked, {}).resume();
    return true;
  }

  platform::Task<Error> AttachAttestation(const Context&, std::string_view rateID,
                                          std::string_view) override {
    // The wait comes first in each operation, so that nothing is recorded or answered until the
    // test resumes it.
    co_await park();
    ops.push_back("AttachAttestation " + std::string(rateID));
    co_return failWith;
  }

  platform::Task<std::expected<store::RateRecord, Error>> Create(const Context&,
                                                                 const model::NewRateInput& in,
                                                                 std::string_view createdBy,
                                                                 const DateTime& now) override {
    // The parameters are references and views into the endpoint's frame. They stay valid across
    // this wait because the endpoint is itself suspended on this task until it ends.
    co_await park();
    ops.push_back("Create");
    gotInput = in;
    gotPrincipal = createdBy;
    gotNow = now;
    if (!failWith.ok()) co_return std::unexpected(failWith);
    // The id is the same for each create, which is why the expected bodies and `Location` values
    // name PDR-1 however many rates a test creates.
    co_return std::make_shared<const model::Rate>(model::MakeRate(in, "PDR-1", createdBy, now));
  }

  platform::Task<std::expected<store::RateRecord, Error>> Get(const Context&,
                                                              std::string_view rateID) override {
    co_await park();
    ops.push_back("Get " + std::string(rateID));
    if (!failWith.ok()) co_return std::unexpected(failWith);
    // The stored rate is returned whatever id was asked for; only the entry in `ops` shows which
    // id arrived. A request for "a/b" therefore gets a 200 with the body of PDR-7.
    co_return std::make_shared<const model::Rate>(stored);
  }

  // The List endpoint calls `ListInPieces`, which this class does not override, so the base
  // class's version stands between the endpoint and this method.
  platform::Task<std::expected<std::vector<store::RateRecord>, Error>> List(
      const Context&, const store::ListFilter& f) override {
    co_await park();
    ops.push_back("List");
    // The filter is noted but not applied: the answer holds the whole of `listed`, in its order. A
    // test of filtering has to look at `gotFilter`, not at the rates returned.
    gotFilter = f;
    if (!failWith.ok()) co_return std::unexpected(failWith);
    std::vector<store::RateRecord> records;
    for (const model::Rate& r : listed) records.push_back(std::make_shared<const model::Rate>(r));
    co_return records;
  }

  platform::Task<std::expected<store::RateRecord, Error>> Retire(const Context&,
                                                                 std::string_view rateID,
                                                                 const DateTime& validTo,
                                                                 std::string_view performedBy,
                                                                 const DateTime& now) override {
    co_await park();
    ops.push_back("Retire " + std::string(rateID));
    gotValidTo = validTo;
    gotPrincipal = performedBy;
    gotNow = now;
    if (!failWith.ok()) co_return std::unexpected(failWith);
    // A copy is changed, so `stored` keeps no `ValidTo` and a test that retires several times in a
    // loop starts from the same rate each time.
    model::Rate r = stored;
    r.ValidTo = validTo;
    co_return std::make_shared<const model::Rate>(std::move(r));
  }

 private:
  // The awaiter behind `park()`. With `waits` off it is ready at once and the operation runs
  // straight through without suspending; with it on, the handle is left in the store for
  // `ResumeParked`.
  struct Park {
    FakeStore& store;
    bool await_ready() const noexcept { return !store.waits; }
    // There is one slot for a handle, so at most one operation may wait at a time; a second would
    // overwrite the first, which could then no longer be resumed.
    void await_suspend(std::coroutine_handle<> h) noexcept { store.parked = h; }
    void await_resume() const noexcept {}
  };
  Park park() { return Park{*this}; }

  // Empty whenever no operation waits.
  std::coroutine_handle<> parked;
};

// A stored rate whose JSON form needs escaping in its regulation.
model::Rate berlin() {
  model::NewRateInput in =
      model::samples::ProposedRate("DE", "Berlin", DateTime::FromCivil(2024, 1, 1));
  in.SourceRegulation = "BRKG \u00a76 <A&B>";
  return model::samples::StoredRate("PDR-7", in);
}
constexpr std::string_view berlinJSON =
    R"({"rate_id":"PDR-7","country":"DE","city":"Berlin","currency":"EUR","full_day":"28.00",)"
    R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
    R"("valid_from":"2024-01-01T00:00:00Z","source_regulation":"BRKG )"
    "\u00a76"
    R"( \u003cA\u0026B\u003e","created_by":"alice","created_at":"2024-01-02T03:04:05.5+01:00"})";

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// A request as read from the wire: "METHOD /path?query", an optional Content-Type and a body.
Message msg(std::string_view method, std::string target,
            std::optional<std::string_view> contentType = std::nullopt, std::string body = "") {
  // Without a `contentType` no header is added at all, which is a different request from one with
  // an empty value. The path is stored as written, with its percent escapes, so decoding is left
  // to the code under test.
  Message m;
  m.method = method;
  m.target = target;
  std::size_t q = target.find('?');
  // Without a "?" `q` is `npos`, and `substr(0, npos)` is the whole target. For "/a?b=1" `q` is 2,
  // which gives the path "/a" and the raw query "b=1".
  m.path = target.substr(0, q);
  if (q != std::string::npos) m.rawQuery = target.substr(q + 1);
  if (contentType) m.header.Add("Content-Type", *contentType);
  m.body = std::move(body);
  return m;
}

// Header names are compared without regard to case. The casts are needed because `std::tolower` is
// undefined for negative values, which a plain `char` may hold for bytes above 127.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A response in one line: "status [Content-Type values] body".
std::string answer(const ResponseWriter& w) {
  // The values are gathered from all the headers of that name instead of the first one, so a
  // leftover shows in the result, as in "200 [text/plain, application/json] ...", and fails the
  // comparison.
  std::string types;
  for (const auto& [name, value] : w.headers().all()) {
    if (!equalFold(name, "Content-Type")) continue;
    if (!types.empty()) types += ", ";
    types += value;
  }
  return std::to_string(w.statusCode()) + " [" + types + "] " + w.bodyText();
}

// The error envelope of `text`, as the service writes it.
std::string errorBody(std::string_view text) {
  // The text goes through the same escaping routine as the service, so comparisons built on this
  // check which text is sent, not how it is escaped. `ErrorTextIsEscapedForHTML` spells out the
  // escaped bytes for that reason.
  std::string out = R"({"error":)";
  platform::AppendJsonString(out, text, platform::JsonEscaping::Response);
  return out + "}\n";
}

const std::string validJSON =
    R"({"country":"DE","city":"Berlin","currency":"EUR","full_day":"28.00",)"
    R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
    R"("valid_from":"2024-01-01T00:00:00Z","source_regulation":"BRKG \u00a76 <A&B>"})";

// The fixture of the endpoint tests. `serve` skips the router, so these tests set the path value
// themselves and see the endpoint's own answer.
class RatesTest : public testing::Test {
 protected:
  using Endpoint = platform::Task<void> (Dependencies::*)(ResponseWriter&, const Request&) const;

  RatesTest() { fake->stored = berlin(); }

  // Runs one endpoint directly, as the router would after matching `rateID`.
  std::string serve(Endpoint endpoint, const Message& m, std::string rateID = "") {
    Request r(m, ctx);
    // An empty id leaves the path value unset, as on the routes that have no {rate_id}.
    if (!rateID.empty()) r.SetPathValue("rate_id", std::move(rateID));
    ResponseWriter w;
    // The request and the writer are locals that the task refers to, so the task has to finish
    // within this line. It does as long as `waits` is off, because the fake store then does not
    // suspend.
    platform::RunNow((deps.*endpoint)(w, r));
    return answer(w);
  }

  // Declared before `deps`, whose initializer copies this pointer; members are initialized in the
  // order of their declaration. The tests keep it as a `FakeStore` to reach the recorded calls.
  std::shared_ptr<FakeStore> fake = std::make_shared<FakeStore>();
  int nowCalls = 0;
  // The last argument is the offset from UTC in seconds: 7200 is two hours, so the expected
  // `created_at` is 2024-05-06T07:08:09+02:00.
  const DateTime now = DateTime::FromCivil(2024, 5, 6, 7, 8, 9, 0, 7200);
  // The template set is given no pages here, so the endpoints answer with JSON even when a client
  // asks for HTML. The clock captures the fixture by pointer, so the copies of `deps` that routes
  // hold still count into the same `nowCalls`.
  Dependencies deps{fake, std::make_shared<const platform::TemplateSet>("admin"), [this] {
                      ++nowCalls;
                      return now;
                    }};
  // The requests carry "alice" unless a test replaces the context, which `serve` and `route` read
  // anew for each request.
  Context ctx = WithPrincipal(Context(), "alice");
};

TEST(Principal, CarriedUnderItsOwnKey) {
  struct otherKey {};
  const Context root;
  const Context alice = WithPrincipal(root, "alice");
  const Context bob = WithPrincipal(alice, "bob");
  EXPECT_EQ("unknown", principalFrom(root));
  EXPECT_EQ("alice", principalFrom(alice));  // deriving did not change the parent
  EXPECT_EQ("bob", principalFrom(bob));
  EXPECT_EQ("", principalFrom(WithPrincipal(root, "")));
  // Values are found by the type of their key, so a string stored under another type is not taken
  // for the principal and does not hide one that is there.
  EXPECT_EQ("unknown", principalFrom(root.WithValue<otherKey>(std::string("mallory"))));
  EXPECT_EQ("alice", principalFrom(alice.WithValue<otherKey>(std::string("mallory"))));
}

// No rates must give an empty array and not null: the envelope's start ends in "[" and the stream,
// with nothing to add, closes it with "]}". The clock stays unread because only pages need today's
// date.
TEST_F(RatesTest, ListOfEmptyStore) {
  EXPECT_EQ(
      "200 [application/json] {\"filter\":{\"Country\":\"\",\"ActiveOnly\":false},"
      "\"rates\":[]}\n",
      serve(&Dependencies::List, msg("GET", "/admin/per-diem-rates/")));
  EXPECT_EQ(std::vector<std::string>{"List"}, fake->ops);
  EXPECT_EQ(0, nowCalls);
}

// The store's order is deliberately not sorted by country or by the number in the id, either of
// which would put Berlin first. The Paris rate also shows the difference between an unset city,
// whose key is left out, and an empty regulation, which is written as "".
TEST_F(RatesTest, ListKeepsTheStoresOrder) {
  model::Rate paris = berlin();
  paris.RateID = "PDR-10";
  paris.Country = "FR";
  paris.City.reset();
  paris.ValidTo = DateTime::FromCivil(2024, 12, 31);
  paris.SourceRegulation = "";
  fake->listed = {paris, berlin()};
  EXPECT_EQ(
      "200 [application/json] {\"filter\":{\"Country\":\"\",\"ActiveOnly\":true},\"rates\":["
      R"({"rate_id":"PDR-10","country":"FR","currency":"EUR","full_day":"28.00",)"
      R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
      R"("valid_from":"2024-01-01T00:00:00Z","valid_to":"2024-12-31T00:00:00Z",)"
      R"("source_regulation":"","created_by":"alice","created_at":"2024-01-02T03:04:05.5+01:00"},)" +
          std::string(berlinJSON) + "]}\n",
      serve(&Dependencies::List, msg("GET", "/admin/per-diem-rates/?active_only=true")));
}

// `active_only` is on only for the exact decoded text "true": %74rue decodes to it, while "true+"
// becomes "true " with a space and does not count. The first pair of a name that decodes wins, so
// false before true stays false, and a skipped "tru%e" lets the next pair decide. Names are
// case-sensitive, and a pair containing a semicolon is dropped whole.
TEST_F(RatesTest, ListFilterFromQuery) {
  struct Case {
    std::string query;
    std::string country;
    bool activeOnly;
  } cases[] = {
      {"", "", false},
      {"active_only=true", "", true},
      {"active_only=%74rue", "", true},
      {"active_only=TRUE", "", false},
      {"active_only=1", "", false},
      {"active_only=", "", false},
      {"active_only", "", false},
      {"active_only=true+", "", false},
      {"active_only=false&active_only=true", "", false},
      {"country=de", "de", false},
      {"country=DE&country=FR", "DE", false},
      {"country=+DE%20&active_only=true", " DE ", true},
      {"Country=DE&ACTIVE_ONLY=true", "", false},
      // Pairs that do not decode are skipped, not fatal.
      {"country=%zz&country=FR", "FR", false},
      {"country=DE;active_only=true&country=FR", "FR", false},
      {"active_only=tru%e&active_only=true", "", true},
      {"country=%3Cb%3E", "<b>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    fake->ops.clear();
    std::string filter = R"({"filter":{"Country":)";
    platform::AppendJsonString(filter, c.country, platform::JsonEscaping::Response);
    filter += c.activeOnly ? R"(,"ActiveOnly":true})" : R"(,"ActiveOnly":false})";
    EXPECT_EQ("200 [application/json] " + filter + ",\"rates\":[]}\n",
              serve(&Dependencies::List, msg("GET", "/admin/per-diem-rates/?" + c.query)));
    EXPECT_EQ(c.country, fake->gotFilter.Country);
    EXPECT_EQ(c.activeOnly, fake->gotFilter.ActiveOnly);
    // One request makes one listing; the filter is not tried in several calls.
    EXPECT_EQ(1u, fake->ops.size());
  }
}

// A missing record is a 404 only for Get. A listing asks for no particular rate, so the same error
// there is a failure of the backend. Sentinels are recognised through two layers of wrapping but
// not by their text, and the body carries the full wrapped text.
TEST_F(RatesTest, StoreFailuresOfReads) {
  struct Case {
    Error err;
    int listStatus;
    int getStatus;
  } cases[] = {
      {store::ErrNotFound, 500, 404},
      {Wrap("lookup: ", Wrap("shard 3: ", store::ErrNotFound)), 500, 404},
      {Error::New(store::ErrNotFound.text()), 500, 500},  // same text, other error
      {store::ErrOverlap, 500, 500},
      {store::ErrAlreadyRetired, 500, 500},
      {Error::New("postgres store is a skeleton; use NewMemory for now"), 500, 500},
      {Error::New("backend <down> & \"out\""), 500, 500},
      // A backend that cannot be reached at the moment: try again later.
      {Wrap("per_diem_rate: database unavailable: refused", store::ErrTemporarilyUnavailable), 503,
       503},
      {Wrap("per_diem_rate: grant it SELECT", store::ErrMisconfigured), 503, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    fake->failWith = c.err;
    const std::string body = errorBody(c.err.text());
    EXPECT_EQ(std::to_string(c.listStatus) + " [application/json] " + body,
              serve(&Dependencies::List, msg("GET", "/admin/per-diem-rates/")));
    EXPECT_EQ(std::to_string(c.getStatus) + " [application/json] " + body,
              serve(&Dependencies::Get, msg("GET", "/admin/per-diem-rates/PDR-7"), "PDR-7"));
  }
  EXPECT_EQ(0, nowCalls);
}

// The expected bytes are written out here rather than built with `errorBody`, so a change in the
// escaping itself is noticed.
TEST_F(RatesTest, ErrorTextIsEscapedForHTML) {
  fake->failWith = Error::New("a<b && c>d");
  EXPECT_EQ("500 [application/json] {\"error\":\"a\\u003cb \\u0026\\u0026 c\\u003ed\"}\n",
            serve(&Dependencies::List, msg("GET", "/admin/per-diem-rates/")));
}

TEST_F(RatesTest, GetAnswersTheRecordEnvelope) {
  EXPECT_EQ("200 [application/json] {\"rate\":" + std::string(berlinJSON) + "}\n",
            serve(&Dependencies::Get, msg("GET", "/admin/per-diem-rates/PDR-7"), "PDR-7"));
  EXPECT_EQ(std::vector<std::string>{"Get PDR-7"}, fake->ops);
  EXPECT_EQ(0, nowCalls);
}

// Whatever the client accepts and whatever was set before, the answer is JSON.
TEST_F(RatesTest, ContentTypeIsReplaced) {
  Message m = msg("GET", "/admin/per-diem-rates/PDR-7");
  // The preference for HTML counts only when the template set has the view, and the fixture's set
  // does not.
  m.header.Add("Accept", "text/html");
  Request r(m, ctx);
  r.SetPathValue("rate_id", "PDR-7");
  ResponseWriter w;
  // Two earlier values under differently cased names: setting the header must replace both. If it
  // removed only the exact spelling, `answer` would list text/plain as well.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Add("content-type", "text/plain");
  platform::RunNow(deps.Get(w, r));
  EXPECT_EQ("200 [application/json] {\"rate\":" + std::string(berlinJSON) + "}\n", answer(w));
}

TEST_F(RatesTest, CreateFromJSON) {
  EXPECT_EQ(
      "201 [application/json] {\"rate\":"
      R"({"rate_id":"PDR-1","country":"DE","city":"Berlin","currency":"EUR","full_day":"28.00",)"
      R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
      R"("valid_from":"2024-01-01T00:00:00Z","source_regulation":"BRKG )"
      "\u00a76"
      R"( \u003cA\u0026B\u003e","created_by":"alice","created_at":"2024-05-06T07:08:09+02:00"}})"
      "\n",
      serve(&Dependencies::Create, msg("POST", "/admin/per-diem-rates/", kJSON, validJSON)));
  // The clock is read once for a create, and that one reading is handed to the store, so
  // `created_at` in the body and `gotNow` are the same moment.
  EXPECT_EQ(1, nowCalls);
  EXPECT_EQ(std::vector<std::string>{"Create"}, fake->ops);
  EXPECT_EQ("alice", fake->gotPrincipal);
  EXPECT_EQ(now, fake->gotNow);
}

// The 201 names the created rate; a refused create names nothing.
TEST_F(RatesTest, CreateNamesTheNewRateInLocation) {
  const Message created = msg("POST", "/admin/per-diem-rates/", kJSON, validJSON);
  Request r(created, ctx);
  ResponseWriter w;
  platform::RunNow(deps.Create(w, r));
  EXPECT_EQ(201, w.statusCode());
  EXPECT_EQ(std::optional<std::string_view>("/admin/per-diem-rates/PDR-1"),
            w.headers().Get("Location"));

  // An empty object decodes but does not validate, so this refusal comes from `Validate` and not
  // from the decoder. `Location` is set only after the store has succeeded.
  const Message invalid = msg("POST", "/admin/per-diem-rates/", kJSON, "{}");
  Request bad(invalid, ctx);
  ResponseWriter refused;
  platform::RunNow(deps.Create(refused, bad));
  EXPECT_EQ(400, refused.statusCode());
  EXPECT_EQ(std::nullopt, refused.headers().Get("Location"));
}

// A form gives plain days, and each becomes midnight UTC: 2024-02-29, a real leap day, is answered
// as 2024-02-29T00:00:00Z. The form sends no city, so the answer has no such key.
TEST_F(RatesTest, CreateFromForm) {
  const std::string form =
      "country=FR&currency=EUR&full_day=40.00&partial_day_min8h=20.00&arrival_day=20.00"
      "&departure_day=20.00&valid_from=2024-02-29&valid_to=2024-12-31&source_regulation=ARVVwV";
  EXPECT_EQ(
      "201 [application/json] {\"rate\":"
      R"({"rate_id":"PDR-1","country":"FR","currency":"EUR","full_day":"40.00",)"
      R"("partial_day_min8h":"20.00","arrival_day":"20.00","departure_day":"20.00",)"
      R"("valid_from":"2024-02-29T00:00:00Z","valid_to":"2024-12-31T00:00:00Z",)"
      R"("source_regulation":"ARVVwV","created_by":"alice","created_at":"2024-05-06T07:08:09+02:00"}})"
      "\n",
      serve(&Dependencies::Create, msg("POST", "/admin/per-diem-rates/", kForm, form)));
  EXPECT_EQ(1, nowCalls);
}

// No principal and an empty principal are different: the first is recorded as "unknown", the
// second as the empty text.
TEST_F(RatesTest, CreatedByIsThePrincipalAsCarried) {
  ctx = Context();
  serve(&Dependencies::Create, msg("POST", "/admin/per-diem-rates/", kJSON, validJSON));
  EXPECT_EQ("unknown", fake->gotPrincipal);
  ctx = WithPrincipal(Context(), "");
  serve(&Dependencies::Create, msg("POST", "/admin/per-diem-rates/", kJSON, validJSON));
  EXPECT_EQ("", fake->gotPrincipal);
}

// A request that does not decode or validate never reaches the clock or the store.
TEST_F(RatesTest, CreateRefusesBeforeTheStore) {
  // The cases run through both stages, decoding first and validation second. Unlike a listing, a
  // create fails on a query that does not decode. A multipart body is not read as a form, so its
  // country arrives empty, and the day 0001-01-01 counts as no date at all, hence "valid_from is
  // required".
  struct Case {
    std::optional<std::string_view> contentType;
    std::string target;
    std::string body;
    std::string wantError;
  } cases[] = {
      {kJSON, "/admin/per-diem-rates/", "{", "decode body: unexpected EOF"},
      {kJSON, "/admin/per-diem-rates/", "", "decode body: EOF"},
      // Undecodable and invalid at once: decoding is reported.
      {kJSON, "/admin/per-diem-rates/", R"({"country":"de","full_day":28})",
       R"(decode body: json: cannot unmarshal number into field "full_day" of type string)"},
      {kForm, "/admin/per-diem-rates/?country=%zz", "", R"(parse form: invalid URL escape "%zz")"},
      {kForm, "/admin/per-diem-rates/", "country=DE&valid_from=2023-02-29",
       R"(valid_from: parsing time "2023-02-29": day out of range)"},
      {kForm, "/admin/per-diem-rates/", "country=DE&valid_to=2024-1-1",
       R"(valid_to: parsing time "2024-1-1": cannot parse "1-1" as two-digit month)"},
      {kJSON, "/admin/per-diem-rates/",
       R"({"country":"de","currency":"EUR","full_day":"28.00","partial_day_min8h":"14.00",)"
       R"("arrival_day":"14.00","departure_day":"14.00","valid_from":"2024-01-01T00:00:00Z",)"
       R"("source_regulation":"BRKG"})",
       R"(country "de" must be ISO 3166-1 alpha-2 (two uppercase letters))"},
      {kJSON, "/admin/per-diem-rates/", R"({"country":"DE","city":""})",
       "city, if set, must be 1..100 characters"},
      {"multipart/form-data; boundary=XX", "/admin/per-diem-rates/",
       "--XX\r\nContent-Disposition: form-data; name=\"country\"\r\n\r\nDE\r\n--XX--\r\n",
       R"(country "" must be ISO 3166-1 alpha-2 (two uppercase letters))"},
      {kForm, "/admin/per-diem-rates/",
       "country=DE&currency=EUR&full_day=28.00&partial_day_min8h=14.00&arrival_day=14.00"
       "&departure_day=14.00&valid_from=0001-01-01&source_regulation=BRKG",
       "valid_from is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    std::string got = serve(&Dependencies::Create, msg("POST", c.target, c.contentType, c.body));
    EXPECT_EQ("400 [application/json] " + errorBody(c.wantError), got);
    EXPECT_TRUE(fake->ops.empty());
    // The count is not reset between cases, since no case may read the clock.
    EXPECT_EQ(0, nowCalls);
  }
}

// Of the store's sentinels only an overlap is the caller's conflict here. Not found and already
// retired are not expected from a create, so they become a 500 like an unknown error, and a
// misconfigured backend is a 503.
TEST_F(RatesTest, CreateStoreFailures) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {store::ErrOverlap, 409},
      {Wrap("create: ", store::ErrOverlap), 409},
      {Error::New(store::ErrOverlap.text()), 500},  // same text, other error
      {store::ErrNotFound, 500},
      {store::ErrAlreadyRetired, 500},
      {Error::New("postgres store is a skeleton; use NewMemory for now"), 500},
      {Error::New("disk <full> & more"), 500},
      {store::ErrOutcomeUnknown, 500},
      {Wrap("per_diem_rate: grant it INSERT", store::ErrMisconfigured), 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    fake->failWith = c.err;
    nowCalls = 0;
    EXPECT_EQ(
        std::to_string(c.status) + " [application/json] " + errorBody(c.err.text()),
        serve(&Dependencies::Create, msg("POST", "/admin/per-diem-rates/", kJSON, validJSON)));
    // The clock is read before the store is called, so a create that the store refuses has still
    // read it once.
    EXPECT_EQ(1, nowCalls);
  }
}

TEST_F(RatesTest, RetireGivesTheLastValidDay) {
  // The expected body is Berlin's JSON with `valid_to` inserted at the comma before
  // `source_regulation`, the place where the record writes it.
  const std::string want = "200 [application/json] {\"rate\":" +
                           std::string(berlinJSON)
                               .insert(berlinJSON.find(",\"source_regulation"),
                                       R"(,"valid_to":"2030-12-31T00:00:00Z")") +
                           "}\n";
  // The same day sent three ways: in a JSON body, in a form body, and in the query of a request
  // with neither body nor Content-Type. The three must lead to the same call and the same answer.
  const Message requests[] = {
      msg("POST", "/admin/per-diem-rates/PDR-7/retire", kJSON, R"({"valid_to":"2030-12-31"})"),
      msg("POST", "/admin/per-diem-rates/PDR-7/retire", kForm, "valid_to=2030-12-31"),
      msg("POST", "/admin/per-diem-rates/PDR-7/retire?valid_to=2030-12-31"),
  };
  for (const Message& m : requests) {
    SCOPED_TRACE(m.target + " " + m.body);
    fake->ops.clear();
    nowCalls = 0;
    EXPECT_EQ(want, serve(&Dependencies::Retire, m, "PDR-7"));
    EXPECT_EQ(std::vector<std::string>{"Retire PDR-7"}, fake->ops);
    EXPECT_EQ(DateTime::FromCivil(2030, 12, 31), fake->gotValidTo);
    EXPECT_EQ("alice", fake->gotPrincipal);
    EXPECT_EQ(now, fake->gotNow);
    EXPECT_EQ(1, nowCalls);
  }
}

// Decoding and the date come before the store: an unknown id with a bad request is a 400.
TEST_F(RatesTest, RetireRefusesBeforeTheStore) {
  // The store would answer 404 if it were asked, so a 400 in the cases below shows that the
  // request was refused first.
  fake->failWith = store::ErrNotFound;
  // A missing day is read as the empty text.
  const std::string empty =
      R"(valid_to must be YYYY-MM-DD: parsing time "": cannot parse "" as four-digit year)";
  struct Case {
    std::optional<std::string_view> contentType;
    std::string query;
    std::string body;
    std::string wantError;
  } cases[] = {
      {kJSON, "", "{}", empty},
      {kJSON, "", R"({"valid_to":null})", empty},
      {kForm, "", "", empty},
      {std::nullopt, "", "", empty},
      {kJSON, "", R"({"valid_to":"2030-12-31T00:00:00Z"})",
       R"(valid_to must be YYYY-MM-DD: parsing time "2030-12-31T00:00:00Z": extra text: )"
       R"("T00:00:00Z")"},
      {kJSON, "", R"({"valid_to":"2030-13-01"})",
       R"(valid_to must be YYYY-MM-DD: parsing time "2030-13-01": month out of range)"},
      {kForm, "", "valid_to=31.12.2030",
       R"(valid_to must be YYYY-MM-DD: parsing time "31.12.2030": cannot parse "31.12.2030" as )"
       "four-digit year"},
      {kJSON, "", R"({"valid_to":20301231})",
       R"(decode body: json: cannot unmarshal number into field "valid_to" of type string)"},
      {kJSON, "", "", "decode body: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + c.body);
    std::string target = "/admin/per-diem-rates/PDR-404/retire";
    if (!c.query.empty()) target += "?" + c.query;
    std::string got =
        serve(&Dependencies::Retire, msg("POST", target, c.contentType, c.body), "PDR-404");
    EXPECT_EQ("400 [application/json] " + errorBody(c.wantError), got);
    EXPECT_TRUE(fake->ops.empty());
    EXPECT_EQ(0, nowCalls);
  }
}

TEST_F(RatesTest, RetireFormFailureIsTheDecodersText) {
  const std::string query = "valid_to=%zz";
  auto direct = platform::ParseQuery(query);
  // The check must end the test when it fails, because the lines below read the error, which is
  // there only if parsing failed.
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ("400 [application/json] " + errorBody(direct.error().text()),
            serve(&Dependencies::Retire,
                  msg("POST", "/admin/per-diem-rates/PDR-7/retire?" + query, kForm, ""), "PDR-7"));
  EXPECT_TRUE(fake->ops.empty());
}

// An error that matches no sentinel is a 400 here and not a 500: the store is taken to refuse the
// request's date. Errors marked as the backend's own are tested for first, so the same text about
// `valid_to` gives 400 when plain and 500 under `ErrUnavailable`. `ErrOutcomeUnknown` has to count
// as such a backend failure, or it would fall through to 400.
TEST_F(RatesTest, RetireStoreFailures) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {store::ErrNotFound, 404},
      {Wrap("retire: ", store::ErrNotFound), 404},
      {store::ErrAlreadyRetired, 409},
      {Wrap("retire: ", Wrap("PDR-7: ", store::ErrAlreadyRetired)), 409},
      {store::ErrOverlap, 409},
      {Wrap("retire: ", store::ErrOverlap), 409},
      {Error::New(store::ErrAlreadyRetired.text()), 400},  // same text, other error
      {Error::New("retire: valid_to 2023-12-31 is before valid_from 2024-01-01"), 400},
      {Error::New("postgres store is a skeleton; use NewMemory for now"), 400},
      {Error::New("<oops> & more"), 400},
      // The backend's own failures: not the request's date, whatever the text says.
      {Wrap("per_diem_rate: connection refused", store::ErrUnavailable), 500},
      {Wrap("retire: valid_to 2023-12-31 is before valid_from 2024-01-01", store::ErrUnavailable),
       500},
      {store::ErrOutcomeUnknown, 500},
      {Wrap("retire: ", store::ErrOutcomeUnknown), 500},
      {Wrap("per_diem_rate: database unavailable: refused", store::ErrTemporarilyUnavailable), 503},
      {Wrap("per_diem_rate: grant it UPDATE", store::ErrMisconfigured), 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    fake->failWith = c.err;
    nowCalls = 0;
    EXPECT_EQ(std::to_string(c.status) + " [application/json] " + errorBody(c.err.text()),
              serve(&Dependencies::Retire,
                    msg("POST", "/admin/per-diem-rates/PDR-7/retire", kJSON,
                        R"({"valid_to":"2030-12-31"})"),
                    "PDR-7"));
    EXPECT_EQ(1, nowCalls);
  }
}

// A store that waits holds the endpoint's answer back until it has finished; the answer is the
// one a store that finishes at once gets, byte for byte.
TEST_F(RatesTest, EndpointsAnswerOnceAWaitingStoreHasFinished) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    Message request;
    std::string rateID = "";
    bool fails = false;
  } cases[] = {
      {"list", &Dependencies::List, msg("GET", "/admin/per-diem-rates/?country=DE")},
      {"get", &Dependencies::Get, msg("GET", "/admin/per-diem-rates/PDR-7"), "PDR-7"},
      {"create", &Dependencies::Create, msg("POST", "/admin/per-diem-rates/", kJSON, validJSON)},
      {"retire", &Dependencies::Retire,
       msg("POST", "/admin/per-diem-rates/PDR-7/retire", kJSON, R"({"valid_to":"2030-12-31"})"),
       "PDR-7"},
      {"get fails", &Dependencies::Get, msg("GET", "/admin/per-diem-rates/PDR-7"), "PDR-7", true},
  };
  fake->listed = {berlin()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since the fixture is shared by the loop and the last case leaves an
    // error behind.
    fake->failWith = c.fails ? store::ErrNotFound : Error();
    fake->waits = false;
    // The answer to compare with, taken while the store finishes at once.
    const std::string atOnce = serve(c.endpoint, c.request, c.rateID);

    fake->waits = true;
    // The request and the writer are declared before the task and so outlive it; the endpoint
    // holds references to both while it is suspended.
    Request r(c.request, ctx);
    if (!c.rateID.empty()) r.SetPathValue("rate_id", c.rateID);
    ResponseWriter w;
    platform::Task<void> t = (deps.*c.endpoint)(w, r);
    int finished = 0;
    // `Start` returns false because the endpoint is still waiting for the store. The callback adds
    // one to `finished` through its pointer when the task ends, so a second completion would show
    // as 2.
    ASSERT_FALSE(t.Start([](void* n) { ++*static_cast<int*>(n); }, &finished));
    EXPECT_FALSE(w.wroteHeader());
    EXPECT_EQ(0, finished);
    // Resuming the store's operation runs the endpoint on to its end within this call, so the
    // count can be checked on the next line without waiting.
    ASSERT_TRUE(fake->ResumeParked());
    EXPECT_EQ(1, finished);
    EXPECT_EQ(atOnce, answer(w));
  }
}

// Through a real router: the four patterns as registered, and what the router answers itself.
class MountTest : public RatesTest {
 protected:
  // The base fixture is complete by now, so the routes copy a filled `deps`. The clock in those
  // copies points back to the fixture, which outlives `mux`, as members of the derived class are
  // destroyed first.
  MountTest() { Mount(mux, deps); }

  // Reduces a response to its status and the headers that routing decides, each shown only if
  // present. An answer by the router itself is told from an endpoint's by the missing " json".
  std::string route(const Message& m) {
    ResponseWriter w;
    // The temporary `Request` lives until the end of this full expression, which covers the whole
    // run of the task.
    platform::RunNow(mux.ServeHTTP(w, Request(m, ctx)));
    std::string out = std::to_string(w.statusCode());
    if (auto allow = w.headers().Get("Allow")) out += " Allow: " + std::string(*allow);
    if (auto location = w.headers().Get("Location")) out += " Location: " + std::string(*location);
    if (auto type = w.headers().Get("Content-Type"); type == "application/json") out += " json";
    return out;
  }

  Mux mux;
};

// HEAD is served by the GET routes, and path values arrive decoded: PDR%2D1 is PDR-1, and a%2Fb
// stays one segment and reaches the store as "a/b". The `{$}` pattern matches the path with its
// final slash and nothing below it, so PDR-7/ is a 404, while the path without that slash is
// redirected. Where the router answers by itself the store sees no call.
TEST_F(MountTest, RoutesReachTheirEndpoints) {
  struct Case {
    Message request;
    std::string want;
    std::vector<std::string> ops;
  } cases[] = {
      {msg("GET", "/admin/per-diem-rates/"), "200 json", {"List"}},
      {msg("HEAD", "/admin/per-diem-rates/"), "200 json", {"List"}},
      {msg("GET", "/admin/per-diem-rates/?country=DE"), "200 json", {"List"}},
      {msg("POST", "/admin/per-diem-rates/", kJSON, validJSON),
       "201 Location: /admin/per-diem-rates/PDR-1 json",
       {"Create"}},
      {msg("GET", "/admin/per-diem-rates/PDR-7"), "200 json", {"Get PDR-7"}},
      {msg("HEAD", "/admin/per-diem-rates/PDR-7"), "200 json", {"Get PDR-7"}},
      {msg("GET", "/admin/per-diem-rates/PDR%2D1"), "200 json", {"Get PDR-1"}},
      {msg("GET", "/admin/per-diem-rates/a%2Fb"), "200 json", {"Get a/b"}},
      {msg("POST", "/admin/per-diem-rates/PDR-7/retire", kJSON, R"({"valid_to":"2030-12-31"})"),
       "200 json",
       {"Retire PDR-7"}},
      {msg("PUT", "/admin/per-diem-rates/"), "405 Allow: GET, HEAD, POST", {}},
      {msg("POST", "/admin/per-diem-rates/PDR-7"), "405 Allow: GET, HEAD", {}},
      {msg("GET", "/admin/per-diem-rates/PDR-7/retire"), "405 Allow: POST", {}},
      {msg("GET", "/admin/per-diem-rates/PDR-7/"), "404", {}},
      {msg("GET", "/admin/per-diem-rates/PDR-7/retire/"), "404", {}},
      {msg("GET", "/admin/per-diem-rates"), "301 Location: /admin/per-diem-rates/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.target);
    fake->ops.clear();
    EXPECT_EQ(c.want, route(c.request));
    EXPECT_EQ(c.ops, fake->ops);
  }
}

// The fixture's `deps` is changed after `Mount` has run. The request must still reach the first
// store and the first clock, because the routes hold copies and not references.
TEST_F(MountTest, RoutesKeepTheirOwnCopy) {
  auto other = std::make_shared<FakeStore>();
  deps.Store = other;
  deps.Now = [] { return DateTime(); };
  EXPECT_EQ("201 Location: /admin/per-diem-rates/PDR-1 json",
            route(msg("POST", "/admin/per-diem-rates/", kJSON, validJSON)));
  EXPECT_EQ(std::vector<std::string>{"Create"}, fake->ops);
  EXPECT_TRUE(other->ops.empty());
  EXPECT_EQ(now, fake->gotNow);
}

}  // namespace
}  // namespace tarvex::httpapi
