// The API description in docs/openapi.json held against the running service: for every route,
// method and status that the document lists, a request that makes the service answer it, and
// the answer's keys, key order, types and optional keys checked against the document's schema.
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/backends.h"
#include "e2e/harness.h"
#include "gtest/gtest.h"

namespace {

namespace json = boost::json;
namespace e2e = tarvex::e2e;

// ---------------------------------------------------------------------------------------------
// The document and a checker for the part of JSON Schema it uses.

json::value LoadDocument() {
  // The path is built from the source directory compiled into the test, so the working directory
  // does not matter. A file that cannot be opened leaves the text empty, which then fails to parse
  // like any other malformed document.
  std::ifstream in(TARVEX_SOURCE_DIR "/docs/openapi.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(text.str(), ec);
  // nullptr becomes a JSON null here, so callers tell failure by is_object() being false.
  // OpenApiTest::SetUp relies on that to stop before a test body reads the document.
  if (ec || !doc.is_object()) return nullptr;
  return doc;
}

// SchemaCheck
// Checks a JSON value against a schema of the document: $ref (with siblings), allOf, anyOf,
// type, const, enum, pattern, minLength, maxLength, properties, required,
// additionalProperties: false and items. Objects must also write the keys they share with
// "properties" in the order listed there, which is how the document states key order.
class SchemaCheck {
 public:
  explicit SchemaCheck(const json::value& schema) : doc(schema) {}

  // The problems found; empty when `v` conforms.
  std::vector<std::string> operator()(const json::value& schema, const json::value& v) const {
    // "$" stands for the value as a whole. Each step down extends it, so a problem in a nested key
    // is reported at a path such as "$.rate.country", and one in an array at "$.rates[2]".
    std::vector<std::string> out;
    check(schema, v, "$", out);
    return out;
  }

  // The object that a "#/a/b" reference names, or nullptr.
  const json::value* Resolve(std::string_view ref) const {
    // Only references within the document are followed. "#/components/schemas/Refused" is walked
    // as "components", "schemas", "Refused", one object per step. A reference elsewhere, a missing
    // key or a step through something that is not an object gives nullptr.
    if (!ref.starts_with("#/")) return nullptr;
    const json::value* at = &doc;
    std::string_view rest = ref.substr(2);
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (!at->is_object()) return nullptr;
      at = at->as_object().if_contains(part);
      if (!at) return nullptr;
      // The last part has no slash after it, so the rest must be set to empty by hand. npos + 1
      // wraps to 0, and substr(0) would hand back the same part for ever.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return at;
  }

 private:
  static std::string typeOf(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        return "null";
      case json::kind::bool_:
        return "boolean";
      case json::kind::string:
        return "string";
      case json::kind::array:
        return "array";
      case json::kind::object:
        return "object";
      // The parser picks the kind from how the number is written: 28 is an int64, or a uint64 when
      // it is too large for that, while 28.0 is a double. So "integer" here means written without
      // fraction or exponent.
      case json::kind::int64:
      case json::kind::uint64:
        return "integer";
      case json::kind::double_:
        return "number";
    }
    // Every kind returns above; this satisfies the compiler, which cannot assume that an enum
    // holds only its named values.
    return "?";
  }

  static bool hasType(const json::value& v, std::string_view type) {
    std::string actual = typeOf(v);
    // An integer is also a number in JSON Schema, so 28 passes where "number" is wanted. The
    // reverse does not hold: 28.0 is refused where "integer" is wanted.
    return actual == type || (type == "number" && actual == "integer");
  }

  // JSON Schema counts lengths in characters, not bytes. In UTF-8 every byte of a character after
  // its first has the form 10xxxxxx, so counting the other bytes counts the characters: "Zürich"
  // is 7 bytes and gives 6.
  static std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }

  // Appends what is wrong with `v` to `out` and leaves earlier entries alone, so nested calls can
  // share one list. It recurses both through the schema ($ref, allOf, anyOf on the same value) and
  // through the value (properties, items). A chain of references that came back to itself without
  // stepping into the value would not end.
  void check(const json::value& schemaValue, const json::value& v, const std::string& at,
             std::vector<std::string>& out) const {
    if (!schemaValue.is_object()) {
      out.push_back(at + ": schema is not an object");
      return;
    }
    const json::object& s = schemaValue.as_object();
    if (const json::value* ref = s.if_contains("$ref")) {
      const json::value* target = Resolve(ref->as_string());
      if (!target) {
        out.push_back(at + ": unresolved " + std::string(ref->as_string()));
        return;
      }
      // No return after the referenced schema: keywords written beside $ref apply as well, so the
      // rest of this function still runs on them.
      check(*target, v, at, out);
    }
    // Each branch is held against the whole value and reports straight into `out`. A branch that
    // closes its object with additionalProperties: false therefore also refuses keys that only a
    // sibling branch lists.
    if (const json::value* all = s.if_contains("allOf"))
      for (const json::value& sub : all->as_array()) check(sub, v, at, out);
    // Each branch is tried with a list of its own, because the problems of a branch that does not
    // fit are no problem once another one does. The first clean branch ends the search; when there
    // is none, one line stands for all the failed attempts.
    if (const json::value* any = s.if_contains("anyOf")) {
      bool matched = false;
      for (const json::value& sub : any->as_array()) {
        std::vector<std::string> probe;
        check(sub, v, at, probe);
        if (probe.empty()) {
          matched = true;
          break;
        }
      }
      if (!matched) out.push_back(at + ": " + json::serialize(v) + " matches no anyOf branch");
    }
    // "type" is either one name or a list of names, such as ["string", "null"], of which one has
    // to fit. On a mismatch the function stops here, since the checks below would only repeat the
    // same mistake in other words.
    if (const json::value* type = s.if_contains("type")) {
      bool ok = false;
      if (type->is_string()) {
        ok = hasType(v, type->as_string());
      } else {
        for (const json::value& t : type->as_array()) ok = ok || hasType(v, t.as_string());
      }
      if (!ok) {
        out.push_back(at + ": " + typeOf(v) + " where " + json::serialize(*type) + " is wanted");
        return;
      }
    }
    if (const json::value* c = s.if_contains("const"); c && *c != v)
      out.push_back(at + ": " + json::serialize(v) + " is not " + json::serialize(*c));
    if (const json::value* e = s.if_contains("enum")) {
      bool found = false;
      for (const json::value& option : e->as_array()) found = found || option == v;
      if (!found) out.push_back(at + ": " + json::serialize(v) + " is not in the enum");
    }
    // The keywords below are chosen by the type of the value and not by the schema's "type". As in
    // JSON Schema, a "pattern" therefore binds strings and says nothing about a value of another
    // type.
    if (v.is_string()) checkString(s, v.as_string(), at, out);
    if (v.is_object()) checkObject(s, v.as_object(), at, out);
    if (v.is_array()) {
      if (const json::value* items = s.if_contains("items")) {
        const json::array& a = v.as_array();
        for (std::size_t i = 0; i < a.size(); ++i)
          check(*items, a[i], at + "[" + std::to_string(i) + "]", out);
      }
    }
  }

  void checkString(const json::object& s, std::string_view text, const std::string& at,
                   std::vector<std::string>& out) const {
    if (const json::value* p = s.if_contains("pattern")) {
      // regex_search finds the pattern anywhere in the text, which is the meaning JSON Schema
      // gives it. A schema that wants the whole string matched has to anchor it with ^ and $. The
      // match works on bytes, so a single "." does not cover a letter like "ü", which takes two.
      std::regex re(std::string(p->as_string()), std::regex::ECMAScript);
      if (!std::regex_search(text.begin(), text.end(), re))
        out.push_back(at + ": \"" + std::string(text) + "\" does not match " +
                      std::string(p->as_string()));
    }
    if (const json::value* n = s.if_contains("minLength");
        n && codePoints(text) < n->to_number<std::size_t>())
      out.push_back(at + ": shorter than " + json::serialize(*n));
    if (const json::value* n = s.if_contains("maxLength");
        n && codePoints(text) > n->to_number<std::size_t>())
      out.push_back(at + ": longer than " + json::serialize(*n));
  }

  void checkObject(const json::object& s, const json::object& o, const std::string& at,
                   std::vector<std::string>& out) const {
    // This comes before the look at "properties" because a schema may have "required" alone, for
    // instance as one branch of an anyOf, and would otherwise return below without being checked.
    if (const json::value* req = s.if_contains("required"))
      for (const json::value& key : req->as_array())
        if (!o.contains(key.as_string()))
          out.push_back(at + ": required key \"" + std::string(key.as_string()) + "\" missing");
    const json::value* props = s.if_contains("properties");
    if (!props) return;
    const json::object& p = props->as_object();
    const json::value* extra = s.if_contains("additionalProperties");
    // Only the literal false closes an object. With the keyword absent, or holding a schema,
    // unknown keys pass without a remark.
    bool closed = extra && extra->is_bool() && !extra->as_bool();
    // The rank of a key is its position under "properties". With a, b, c listed there, an object
    // written a, c passes, since optional keys may be left out, while c, b is reported as "b"
    // written after "c". The comparison works because Boost.JSON keeps the members of an object in
    // the order they were parsed.
    std::size_t lastRank = 0;
    std::string lastKey;
    for (const auto& member : o) {
      std::string key(member.key());
      std::size_t rank = 0;
      auto it = p.begin();
      for (; it != p.end() && it->key() != member.key(); ++it) ++rank;
      // A key that is not listed has no rank. Skipping it here leaves lastRank and lastKey as they
      // were, so it does not disturb the order check of the keys around it.
      if (it == p.end()) {
        if (closed) out.push_back(at + ": key \"" + key + "\" is not in the schema");
        continue;
      }
      if (!lastKey.empty() && rank < lastRank)
        out.push_back(at + ": key \"" + key + "\" written after \"" + lastKey + "\"");
      // Updated even after a complaint, so each key is compared with its direct predecessor among
      // the listed ones. Written c, a, b, only "a" is reported, not "b" as well.
      lastRank = rank;
      lastKey = key;
      check(it->value(), member.value(), at + "." + key, out);
    }
  }

  // Held by reference, to look up $ref targets: the document has to outlive the checker and stay
  // unchanged while it is in use.
  const json::value& doc;
};

// No problems give "", so a test can compare with "" and have a failure print the whole list.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The response object that the document lists for a route, method and status (references
// followed), or nullptr.
const json::object* ListedResponse(const SchemaCheck& schemas, const json::value& doc,
                                   const std::string& route, const std::string& method,
                                   int status) {
  // The route is the template as the document writes it, such as
  // "/admin/per-diem-rates/{rate_id}", and the method is in lower case. The pointer returned leads
  // into `doc` and lasts only as long as it does.
  const json::value* op = doc.at("paths").as_object().if_contains(route);
  if (!op || !op->is_object()) return nullptr;
  op = op->as_object().if_contains(method);
  if (!op) return nullptr;
  const json::value* r = op->at("responses").as_object().if_contains(std::to_string(status));
  if (!r) return nullptr;
  // A response shared between operations is written as a reference. One step is followed; a
  // reference that leads nowhere makes `r` null, which the return below turns into "not listed".
  if (const json::value* ref = r->as_object().if_contains("$ref"))
    r = schemas.Resolve(ref->as_string());
  return r && r->is_object() ? &r->as_object() : nullptr;
}

// Every (route, method, status) the document lists.
std::set<std::tuple<std::string, std::string, int>> ListedStatuses(const json::value& doc) {
  std::set<std::tuple<std::string, std::string, int>> out;
  for (const auto& [route, item] : doc.at("paths").as_object())
    for (const auto& [method, op] : item.as_object()) {
      // A path item can hold "parameters" beside its methods. That is a list shared by the
      // operations, with no "responses" to read.
      if (method == "parameters") continue;
      // The status keys have to be numbers. A "default" entry would make std::stoi throw instead
      // of being passed over.
      for (const auto& [status, response] : op.at("responses").as_object())
        out.emplace(std::string(route), std::string(method), std::stoi(std::string(status)));
    }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The service as a child process, and requests to it.

struct Request {
  std::string method;  // "GET"
  std::string target;  // "/admin/per-diem-rates/?country=DE"
  // Empty means that no Content-Type header is sent at all, as for GET and HEAD and for the retire
  // case that puts its argument in the query.
  std::string contentType;
  std::string body;
};

// Writes the request by hand, byte for byte, so that a case can send what an HTTP client library
// might correct or refuse, such as "%zz" in a form.
std::string Wire(const Request& r) {
  std::string out =
      r.method + " " + r.target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  // Every POST states its length, zero included, which is how the case with an empty JSON body is
  // sent. Without the header, HTTP/1.1 takes a request to have no body, and the service would not
  // read the one that follows.
  if (r.method == "POST") out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  return out + "\r\n" + r.body;
}

// Service
// A tarvex process on a free loopback port with the given store options.
class Service {
 public:
  using Args = std::vector<std::string>;
  // On this host's loopback interface, called from 127.0.0.1.
  explicit Service(Args store) : Service(std::move(store), nullptr) {}
  // Alone in `net`, listening on all of it, called from the network's off-loopback address.
  Service(Args store, e2e::IsolatedNetwork& network) : Service(std::move(store), &network) {}
  ~Service() {
    // The process exists once the private constructor has emplaced it. It is asked to stop with
    // SIGTERM, and its exit code is collected but not judged, since a destructor has no good way
    // to fail the test.
    if (!proc) return;
    proc->Signal(SIGTERM);
    (void)proc->ExitCode();
  }
  // A copy would signal the same process a second time. Deleting the copy operations also leaves
  // the class without moves, which is why the optional `refusing` service below is filled with
  // emplace.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Callers assert this before the first Do: the constructor records a failed start here instead
  // of throwing.
  bool Ready() const { return ready; }
  // One request on a connection of its own.
  e2e::Response Do(const Request& r) const {
    // Without a network the call is made directly. Otherwise it has to be made from inside that
    // network, where the service listens. The lambda fills `got` by reference, so Run must have
    // completed it by the time it returns.
    if (!net) return e2e::Exchange(port, Wire(r));
    e2e::Response got;
    net->Run([&] {
      got = e2e::Exchange(port, Wire(r), e2e::kOffLoopbackAddress, e2e::kOffLoopbackAddress);
    });
    return got;
  }

 private:
  Service(Args store, e2e::IsolatedNetwork* in) : net(in) {
    // The port is chosen and the process started in one step, because with a network both have to
    // happen inside it: a port that is free on the host says nothing about the ports in there.
    auto start = [&] {
      port = e2e::FreePort();
      // In the isolated network the service listens on every address, since on loopback alone a
      // call to the network's other address would not reach it.
      std::string host = net ? "0.0.0.0:" + std::to_string(port) : e2e::LoopbackAddress(port);
      Args args{"-listen", host};
      args.insert(args.end(), store.begin(), store.end());
      proc.emplace(args);
      // Port 0 means that no usable port was found. The && then skips the wait, and the service
      // counts as not ready.
      ready = port != 0 && proc->WaitReady(port);
    };
    if (net)
      net->Run(start);
    else
      start();
  }

  // Not owned, and null for a service on the host's loopback. It is used by every Do, so the
  // network has to outlive this object; the test declares it first for that reason.
  e2e::IsolatedNetwork* net;
  uint16_t port = 0;
  std::optional<e2e::Tarvex> proc;
  bool ready = false;
};

// ---------------------------------------------------------------------------------------------
// Requests that produce each listed answer.

constexpr const char* kRoot = "/admin/per-diem-rates/";
// This and kRetire are templates, used to look an answer up in the document; the requests put an
// id in place of {rate_id}. kInForce, kTables and kImport have no such part and serve as request
// targets too.
constexpr const char* kRate = "/admin/per-diem-rates/{rate_id}";
constexpr const char* kRetire = "/admin/per-diem-rates/{rate_id}/retire";
constexpr const char* kInForce = "/admin/per-diem-rates/in-force";
constexpr const char* kTables = "/admin/per-diem-rates/tables";
constexpr const char* kImport = "/admin/per-diem-rates/import";
constexpr const char* kJSON = "application/json";
constexpr const char* kCSV = "text/csv";
constexpr const char* kForm = "application/x-www-form-urlencoded";

// What answers a case: the working backend under test (in memory or PostgreSQL), the
// relational placeholder, PostgreSQL that cannot be reached, or PostgreSQL that refuses every
// change (a read-only session: its statements fail), which only the PostgreSQL run starts.
enum class Backend { Working, Placeholder, Unavailable, Refusing };

// -store postgres with no -postgres beside it selects the placeholder store, which refuses every
// request and needs no database to run.
const Service::Args kPlaceholder = {"-store", "postgres"};
// A database on a Unix socket in a directory that does not exist: every connection attempt
// fails at once.
const Service::Args kUnavailable = {"-store", "postgres", "-postgres",
                                    "host=/nonexistent/tarvex-e2e dbname=tarvex"};

// One answer to provoke. The route, method and status do double duty: they are what the service is
// expected to do, and they are the key under which the document must list the answer.
struct Case {
  std::string name;
  std::string route;
  std::string method;  // as the document writes it: "get", "head", "post"
  // Compared with the status received before anything else is checked, and then used to find the
  // schema for the body.
  int status;
  Backend backend;
  // Builds the request, first creating on `svc` what it needs.
  std::function<Request(const Service& svc)> prepare;
};

// Takes days and writes them as midnight UTC: "2024-01-01" becomes "2024-01-01T00:00:00Z". An
// empty `to` or `city` leaves its key out, so the case that needs an empty city inserts "city":""
// itself, just after the opening brace. Values go in unescaped and must not hold quotes or
// backslashes.
std::string RateJSON(std::string_view country, std::string_view from, std::string_view to = "",
                     std::string_view city = "") {
  std::string s = R"({"country":")" + std::string(country) + "\"";
  if (!city.empty()) s += R"(,"city":")" + std::string(city) + "\"";
  s += R"(,"currency":"EUR","full_day":"28.00","partial_day_min8h":"14.00",)"
       R"("arrival_day":"14.00","departure_day":"14.00","valid_from":")" +
       std::string(from) + "T00:00:00Z\"";
  if (!to.empty()) s += R"(,"valid_to":")" + std::string(to) + "T00:00:00Z\"";
  return s + R"(,"source_regulation":"Reg 1"})";
}

// Creates a rate and gives its id, or "" when the service refused it.
std::string Create(const Service& svc, const std::string& body) {
  // The id is read from the answer's envelope, {"rate":{"rate_id":"PDR-7",...}}. Any other answer,
  // including one that is not JSON, gives "" and not an exception; the caller then builds a target
  // with no id in it.
  e2e::Response r = svc.Do({"POST", kRoot, kJSON, body});
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (r.status != 201 || ec || !v.is_object()) return "";
  const json::value* id = v.as_object().if_contains("rate");
  if (!id || !id->is_object() || !id->as_object().contains("rate_id")) return "";
  return std::string(id->at("rate_id").as_string());
}

// A documented request body example of an operation, in the given media type.
json::value RequestExample(const json::value& doc, const char* route, const char* mediaType) {
  // at() throws when a step is missing, so Cases() depends on the document keeping an example for
  // each operation and media type asked for here: JSON and form for create and retire, CSV for the
  // tables.
  return doc.at("paths")
      .at(route)
      .at("post")
      .at("requestBody")
      .at("content")
      .at(mediaType)
      .at("example");
}

// Turns an example given as a JSON object into a form body. All values have to be strings. Bytes
// other than letters, digits and "-._" are percent-encoded, so a space becomes %20 and "ü" becomes
// %C3%BC; the keys are written as they are.
std::string FormEncode(const json::object& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += std::string(k) + '=';
    // The bytes are taken as unsigned: std::isalnum is undefined for negative values, and a
    // negative one would print as more than two hex digits.
    for (unsigned char c : std::string(v.as_string())) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        // Room for the percent sign, two digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
  }
  return out;
}

// The table behind both the coverage test, which reads only route, method and status, and the
// backend test, which sends the requests. Adding an answer to the document means adding a row here
// or in OffLoopbackCases.
std::vector<Case> Cases(const json::value& doc) {
  const Backend M = Backend::Working, P = Backend::Placeholder, U = Backend::Unavailable;
  // Wraps a request that needs nothing created first, for the rows that are the same whatever the
  // register holds or rely on what earlier rows left in it.
  auto fixed = [](Request r) { return [r](const Service&) { return r; }; };
  std::string root = kRoot;
  // The bodies come from the document itself, so its published examples are sent to the service
  // and have to be accepted, not just be well formed.
  std::string jsonExample = json::serialize(RequestExample(doc, kRoot, kJSON));
  std::string formExample = FormEncode(RequestExample(doc, kRoot, kForm).as_object());
  std::string retireExample = json::serialize(RequestExample(doc, kRetire, kJSON));
  std::string retireForm = FormEncode(RequestExample(doc, kRetire, kForm).as_object());
  auto retireOf = [](const std::string& id) { return std::string(kRoot) + id + "/retire"; };
  // The CSV example is a JSON string whose content is the file. It is taken out as text, where
  // serialize would add quotes and escape the line breaks.
  std::string csvExample(RequestExample(doc, kTables, kCSV).as_string());

  // The rows run from top to bottom against one register that keeps what they create, so their
  // order matters. Sending the JSON example again gives 409 because an earlier row stored it, and
  // the overlapping table needs the table stored before it. Rows that create rates of their own
  // use other countries or cities to stay out of each other's way.
  return {
      // Listing an empty register comes first, before any case creates a rate.
      {"list, empty", kRoot, "get", 200, M, fixed({"GET", root, "", ""})},
      {"list, headers only", kRoot, "head", 200, M, fixed({"HEAD", root, "", ""})},
      {"import page", kImport, "get", 200, M, fixed({"GET", kImport, "", ""})},
      {"list, placeholder", kRoot, "get", 500, P, fixed({"GET", root + "?country=DE", "", ""})},
      {"list, headers only, placeholder", kRoot, "head", 500, P, fixed({"HEAD", root, "", ""})},
      {"list, database unavailable", kRoot, "get", 503, U, fixed({"GET", root, "", ""})},
      {"list, headers only, database unavailable", kRoot, "head", 503, U,
       fixed({"HEAD", root, "", ""})},

      {"create, the JSON example", kRoot, "post", 201, M,
       fixed({"POST", root, kJSON, jsonExample})},
      {"create, the form example", kRoot, "post", 201, M,
       fixed({"POST", root, kForm, formExample})},
      {"create, the JSON example again overlaps", kRoot, "post", 409, M,
       fixed({"POST", root, kJSON, jsonExample})},
      {"create, amount as a number", kRoot, "post", 400, M,
       fixed({"POST", root, kJSON, R"({"country":"AT","full_day":28})"})},
      {"create, empty JSON body", kRoot, "post", 400, M, fixed({"POST", root, kJSON, ""})},
      {"create, malformed form", kRoot, "post", 400, M,
       fixed({"POST", root, kForm, "country=%zz"})},
      {"create, form date that does not exist", kRoot, "post", 400, M,
       fixed({"POST", root, kForm, "country=AT&valid_from=2023-02-29"})},
      {"create, form date too late", kRoot, "post", 400, M,
       fixed({"POST", root, kForm, "country=AT&valid_from=2024-01-01&valid_to=2024-13-01"})},
      {"create, lower-case country", kRoot, "post", 400, M,
       fixed({"POST", root, kJSON, RateJSON("at", "2024-01-01")})},
      {"create, empty city", kRoot, "post", 400, M,
       fixed(
           {"POST", root, kJSON, RateJSON("AT", "2024-01-01", "", "").insert(1, R"("city":"",)")})},
      {"create, amount with one decimal", kRoot, "post", 400, M,
       fixed({"POST", root, kForm,
              "country=AT&currency=EUR&full_day=28.0&partial_day_min8h=1.00&arrival_day=1.00&"
              "departure_day=1.00&valid_from=2024-01-01&source_regulation=R"})},
      {"create, no first day", kRoot, "post", 400, M,
       fixed({"POST", root, kForm,
              "country=AT&currency=EUR&full_day=1.00&partial_day_min8h=1.00&arrival_day=1.00&"
              "departure_day=1.00&source_regulation=R"})},
      {"create, last day before the first", kRoot, "post", 400, M,
       fixed({"POST", root, kJSON, RateJSON("AT", "2024-01-02", "2024-01-01")})},
      {"create, placeholder", kRoot, "post", 500, P,
       fixed({"POST", root, kJSON, RateJSON("AT", "2024-01-01")})},
      {"create, database unavailable", kRoot, "post", 503, U,
       fixed({"POST", root, kJSON, RateJSON("AT", "2024-01-01")})},

      {"get, an open-ended rate of a whole country", kRate, "get", 200, M,
       [](const Service& s) {
         // Created without "city" and "valid_to", so the answer is checked with both optional keys
         // absent; the next case has both present.
         return Request{"GET", std::string(kRoot) + Create(s, RateJSON("AT", "2024-01-01")), "",
                        ""};
       }},
      {"get, a rate of a city with a last day", kRate, "get", 200, M,
       [](const Service& s) {
         // The city is not plain ASCII, so the answer also has to carry UTF-8 through the store
         // and back.
         return Request{
             "GET",
             std::string(kRoot) + Create(s, RateJSON("CH", "2024-01-01", "2024-12-31", "Zürich")),
             "", ""};
       }},
      {"get, headers only", kRate, "head", 200, M,
       [](const Service& s) {
         return Request{"HEAD", std::string(kRoot) + Create(s, RateJSON("BE", "2024-01-01")), "",
                        ""};
       }},
      {"get, unknown id", kRate, "get", 404, M, fixed({"GET", root + "PDR-999999", "", ""})},
      {"get, headers only, unknown id", kRate, "head", 404, M,
       fixed({"HEAD", root + "PDR-999999", "", ""})},
      {"get, placeholder", kRate, "get", 500, P, fixed({"GET", root + "PDR-1", "", ""})},
      {"get, headers only, placeholder", kRate, "head", 500, P,
       fixed({"HEAD", root + "PDR-1", "", ""})},
      {"get, database unavailable", kRate, "get", 503, U, fixed({"GET", root + "PDR-1", "", ""})},
      {"get, headers only, database unavailable", kRate, "head", 503, U,
       fixed({"HEAD", root + "PDR-1", "", ""})},

      {"retire, the JSON example", kRetire, "post", 200, M,
       [=](const Service& s) {
         return Request{"POST", retireOf(Create(s, RateJSON("NL", "2024-01-01"))), kJSON,
                        retireExample};
       }},
      {"retire, the form example", kRetire, "post", 200, M,
       [=](const Service& s) {
         // The city keeps this rate apart from the one for the whole of NL that the case above
         // created with the same first day.
         return Request{"POST", retireOf(Create(s, RateJSON("NL", "2024-01-01", "", "Amsterdam"))),
                        kForm, retireForm};
       }},
      {"retire, valid_to not a string", kRetire, "post", 400, M,
       fixed({"POST", retireOf("PDR-1"), kJSON, R"({"valid_to":20301231})"})},
      {"retire, malformed form", kRetire, "post", 400, M,
       fixed({"POST", retireOf("PDR-1"), kForm, "valid_to=%zz"})},
      {"retire, semicolon in the query", kRetire, "post", 400, M,
       fixed({"POST", retireOf("PDR-1") + "?a=1;b=2", "", ""})},
      {"retire, no valid_to", kRetire, "post", 400, M,
       fixed({"POST", retireOf("PDR-1"), kJSON, "{}"})},
      {"retire, a full timestamp", kRetire, "post", 400, M,
       fixed({"POST", retireOf("PDR-1"), kJSON, R"({"valid_to":"2030-12-31T00:00:00Z"})"})},
      {"retire, before the first day", kRetire, "post", 400, M,
       [=](const Service& s) {
         // The requested last day, 2023-12-31, is one day before the rate's first, 2024-01-01, so
         // the range would be empty.
         return Request{"POST", retireOf(Create(s, RateJSON("PL", "2024-01-01"))), kJSON,
                        R"({"valid_to":"2023-12-31"})"};
       }},
      {"retire, placeholder", kRetire, "post", 400, P,
       fixed({"POST", retireOf("PDR-1"), kJSON, R"({"valid_to":"2030-12-31"})"})},
      {"retire, database unavailable", kRetire, "post", 503, U,
       fixed({"POST", retireOf("PDR-1"), kJSON, R"({"valid_to":"2030-12-31"})"})},
      {"retire, a statement fails", kRetire, "post", 500, Backend::Refusing,
       fixed({"POST", retireOf("PDR-1"), kJSON, R"({"valid_to":"2030-12-31"})"})},
      {"retire, unknown id", kRetire, "post", 404, M,
       fixed({"POST", retireOf("PDR-999999"), kJSON, R"({"valid_to":"2030-12-31"})"})},
      {"retire, already retired", kRetire, "post", 409, M,
       [=](const Service& s) {
         // The rate's last day, 2020-12-31, is already past when it is created. Moving it to
         // 2021-06-30 would change a rate that has ended, which is the conflict wanted here.
         return Request{"POST", retireOf(Create(s, RateJSON("IT", "2020-01-01", "2020-12-31"))),
                        kJSON, R"({"valid_to":"2021-06-30"})"};
       }},
      {"retire, the longer range meets another rate", kRetire, "post", 409, M,
       [=](const Service& s) {
         // The two rates touch without overlapping: one ends on 2030-06-30 and the next starts on
         // 2030-07-01, so both can be created. Moving the end of the first to 2030-12-31 would
         // make it run into the second, hence 409.
         std::string first = Create(s, RateJSON("ES", "2030-01-01", "2030-06-30"));
         Create(s, RateJSON("ES", "2030-07-01"));
         return Request{"POST", retireOf(first), kJSON, R"({"valid_to":"2030-12-31"})"};
       }},

      {"in force, a country's rate for a city without one", kInForce, "get", 200, M,
       [](const Service& s) {
         // The only rate created is for the whole country, and the query names a city that has
         // none of its own. The 404 case further down asks for 2023-12-31, the day before this
         // rate begins.
         Create(s, RateJSON("LU", "2024-01-01"));
         return Request{"GET", std::string(kInForce) + "?country=LU&city=Vianden&on=2025-03-14", "",
                        ""};
       }},
      {"in force, a lower-case country", kInForce, "get", 400, M,
       fixed({"GET", std::string(kInForce) + "?country=lu", "", ""})},
      {"in force, no rate that day", kInForce, "get", 404, M,
       fixed({"GET", std::string(kInForce) + "?country=LU&on=2023-12-31", "", ""})},
      {"in force, placeholder", kInForce, "get", 500, P,
       fixed({"GET", std::string(kInForce) + "?country=LU", "", ""})},
      {"in force, database unavailable", kInForce, "get", 503, U,
       fixed({"GET", std::string(kInForce) + "?country=LU", "", ""})},
      {"table, database unavailable", kTables, "post", 503, U,
       fixed({"POST", std::string(kTables) + "?effective=2026-01-01", kCSV, csvExample})},
      {"table, export, database unavailable", kTables, "get", 503, U,
       fixed({"GET", std::string(kTables), "", ""})},

      {"table, the example", kTables, "post", 201, M,
       fixed({"POST", std::string(kTables) + "?effective=2026-01-01", kCSV, csvExample})},
      {"table, a dry run", kTables, "post", 200, M,
       fixed({"POST", std::string(kTables) + "?effective=2027-01-01&supersede=true&dry_run=true",
              kCSV, csvExample})},
      {"table, a row with a bad amount", kTables, "post", 400, M,
       fixed({"POST", std::string(kTables) + "?effective=2026-01-01", kCSV,
              "country,currency,full_day,partial_day_min8h,arrival_day,departure_day,"
              "source_regulation\r\nLI,CHF,1.0,1.00,1.00,1.00,R\r\n"})},
      {"table, rows that overlap", kTables, "post", 409, M,
       fixed({"POST", std::string(kTables) + "?effective=2026-01-01", kCSV, csvExample})},
      {"table, placeholder", kTables, "post", 500, P,
       fixed({"POST", std::string(kTables) + "?effective=2026-01-01", kCSV, csvExample})},
      {"table, export", kTables, "get", 200, M, fixed({"GET", std::string(kTables), "", ""})},
      {"table, export, placeholder", kTables, "get", 500, P,
       fixed({"GET", std::string(kTables), "", ""})},

      // After the creations above: rates with and without "city" and "valid_to".
      {"list, every rate", kRoot, "get", 200, M, fixed({"GET", root, "", ""})},
      {"list, active rates of one country", kRoot, "get", 200, M,
       fixed({"GET", root + "?country=CH&active_only=true", "", ""})},
  };
}

// Requests from a caller off loopback: each route, each method.
std::vector<Case> OffLoopbackCases() {
  auto fixed = [](Request r) { return [r](const Service&) { return r; }; };
  std::string root = kRoot;
  const Backend M = Backend::Working;
  // Nothing is created first and PDR-1 need not exist, because the expected answer is the refusal
  // of the caller. The import page has no row, so the coverage test also requires that the
  // document list no 403 for it.
  return {
      {"list", kRoot, "get", 403, M, fixed({"GET", root, "", ""})},
      {"list, headers only", kRoot, "head", 403, M, fixed({"HEAD", root, "", ""})},
      {"create", kRoot, "post", 403, M, fixed({"POST", root, kJSON, RateJSON("DE", "2024-01-01")})},
      {"get", kRate, "get", 403, M, fixed({"GET", root + "PDR-1", "", ""})},
      {"get, headers only", kRate, "head", 403, M, fixed({"HEAD", root + "PDR-1", "", ""})},
      {"retire", kRetire, "post", 403, M,
       fixed({"POST", root + "PDR-1/retire", kJSON, R"({"valid_to":"2030-12-31"})"})},
      {"in force", kInForce, "get", 403, M,
       fixed({"GET", std::string(kInForce) + "?country=DE", "", ""})},
      {"table, export", kTables, "get", 403, M, fixed({"GET", std::string(kTables), "", ""})},
      {"table, import", kTables, "post", 403, M,
       fixed({"POST", std::string(kTables), kCSV, "country\r\nDE\r\n"})},
  };
}

// The answer against what the document lists for the case's route, method and status.
void ExpectAsDocumented(const json::value& doc, const Case& c, const e2e::Response& r) {
  SCOPED_TRACE(c.name + " (" + c.method + " " + c.route + " " + std::to_string(c.status) + ")");
  SchemaCheck schemas(doc);
  // A failed ASSERT leaves this function only, so the loop that called it goes on with the next
  // case, and one wrong answer does not hide the others.
  ASSERT_EQ(c.status, r.status) << r.body;
  const json::object* listed = ListedResponse(schemas, doc, c.route, c.method, c.status);
  ASSERT_NE(nullptr, listed) << "the document does not list this answer";
  const json::value* content = listed->if_contains("content");
  // A listed answer without "content", such as one to HEAD, has to arrive with an empty body.
  if (!content) {
    EXPECT_EQ("", r.body) << "the document lists no body";
    return;
  }
  if (content->as_object().contains("text/csv")) {
    EXPECT_EQ(std::optional<std::string>("text/csv; charset=utf-8"), r.Field("Content-Type"));
    // The export starts with the UTF-8 byte order mark EF BB BF, followed directly by the header
    // row. The rows after it are not checked here. The "r" is no hex digit, so it ends the \xBF
    // escape.
    EXPECT_TRUE(r.body.starts_with("\xEF\xBB\xBFrate_id,country,")) << r.body;
    return;
  }
  // Where the document offers both HTML and JSON, the check goes on to JSON: the requests send no
  // Accept header that would ask for a page.
  if (content->as_object().contains("text/html") && !content->as_object().contains(kJSON)) {
    // A page for every client: the import page.
    EXPECT_EQ(std::optional<std::string>("text/html; charset=utf-8"), r.Field("Content-Type"));
    EXPECT_TRUE(r.body.starts_with("<!doctype html>")) << r.body;
    return;
  }
  const json::value* media = content->as_object().if_contains(kJSON);
  ASSERT_NE(nullptr, media) << "the document lists a body that is not JSON";
  EXPECT_EQ(std::optional<std::string>(kJSON), r.Field("Content-Type"));
  // The line break at the end is checked on the raw text because the parser skips trailing white
  // space and would not notice it missing.
  ASSERT_TRUE(r.body.ends_with("\n")) << r.body;
  boost::system::error_code ec;
  json::value body = json::parse(r.body, ec);
  ASSERT_FALSE(ec) << r.body;
  EXPECT_EQ("", Join(schemas(media->at("schema"), body))) << r.body;
}

// Reads the document anew for each test. The ASSERT in SetUp keeps the test body from running when
// that fails, so the tests use `doc` as an object without asking again.
class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc = LoadDocument();
    ASSERT_TRUE(doc.is_object()) << "cannot read " TARVEX_SOURCE_DIR "/docs/openapi.json";
  }
  json::value doc;
};

// The document lists exactly the answers for which a request exists below, and its own
// examples conform to its schemas.
TEST_F(OpenApiTest, EveryListedAnswerHasARequestAndEveryExampleConforms) {
  // Compares two sets of (route, method, status): what the case tables claim to provoke and what
  // the document lists. No service is started; that the cases really produce these answers is left
  // to the tests below.
  std::set<std::tuple<std::string, std::string, int>> covered;
  for (const Case& c : Cases(doc)) covered.emplace(c.route, c.method, c.status);
  for (const Case& c : OffLoopbackCases()) covered.emplace(c.route, c.method, c.status);
  auto listed = ListedStatuses(doc);
  // Both directions are needed. This loop finds answers that are documented but not exercised, and
  // the next one finds answers that are exercised but not documented.
  for (const auto& [route, method, status] : listed)
    EXPECT_TRUE(covered.contains({route, method, status}))
        << "no request produces " << method << " " << route << " " << status;
  for (const auto& [route, method, status] : covered)
    EXPECT_TRUE(listed.contains({route, method, status}))
        << "the document does not list " << method << " " << route << " " << status;

  SchemaCheck schemas(doc);
  int examples = 0;
  for (const auto& [route, method, status] : listed) {
    const json::object* r = ListedResponse(schemas, doc, route, method, status);
    ASSERT_NE(nullptr, r);
    const json::value* content = r->if_contains("content");
    if (!content || !content->as_object().contains(kJSON)) continue;
    const json::value& media = content->at(kJSON);
    std::vector<json::value> values;
    // OpenAPI allows a single "example", which is the value itself, or a map of named "examples",
    // each holding it under "value". Both are gathered and checked alike.
    if (const json::value* e = media.as_object().if_contains("example")) values.push_back(*e);
    if (const json::value* es = media.as_object().if_contains("examples"))
      for (const auto& [name, e] : es->as_object()) values.push_back(e.at("value"));
    for (const json::value& v : values) {
      SCOPED_TRACE(method + " " + route + " " + std::to_string(status) + ": " + json::serialize(v));
      EXPECT_EQ("", Join(schemas(media.at("schema"), v)));
      ++examples;
    }
  }
  // Without this the test would pass with nothing checked if the examples were removed or moved to
  // where the loop does not look.
  EXPECT_GT(examples, 0);
}

// The cases on each working backend, beside the placeholder and an unreachable database.
class OpenApiBackendTest : public OpenApiTest,
                           public ::testing::WithParamInterface<e2e::Backend> {};
INSTANTIATE_TEST_SUITE_P(Backends, OpenApiBackendTest, e2e::kBackends, e2e::BackendName);

TEST_P(OpenApiBackendTest, AnswersOnLoopbackAreAsDocumented) {
  // A new, empty register, shared by all the cases of this run: the first case expects an empty
  // list, and later ones build on what earlier ones stored.
  Service working(e2e::FreshRegister(GetParam()));
  Service placeholder(kPlaceholder);
  Service unavailable(kUnavailable);
  ASSERT_TRUE(working.Ready());
  ASSERT_TRUE(placeholder.Ready());
  ASSERT_TRUE(unavailable.Ready());
  std::optional<Service> refusing;
  // Two enums meet here: e2e::Backend names the store that the whole run uses, while the plain
  // Backend of this file names which of the four services answers a case.
  if (GetParam() == e2e::Backend::PostgreSQL) {
    Service::Args args = e2e::FreshRegister(e2e::Backend::PostgreSQL);
    // Relies on the connection string being the last argument. The added libpq option makes every
    // transaction read-only by default, so the service connects and starts as usual, and it is the
    // statements that change data that fail. That gives the 500 for retire, as opposed to the 503
    // of a database that cannot be reached.
    args.back() += " options='-c default_transaction_read_only=on'";
    refusing.emplace(args);
    ASSERT_TRUE(refusing->Ready());
  }
  for (const Case& c : Cases(doc)) {
    // The in-memory run starts no such service, so it passes over this case.
    if (c.backend == Backend::Refusing && !refusing) continue;
    const Service& svc = c.backend == Backend::Working       ? working
                         : c.backend == Backend::Placeholder ? placeholder
                         : c.backend == Backend::Refusing    ? *refusing
                                                             : unavailable;
    // The case prepares its request on the same service that then answers it, so a rate it creates
    // is there to be found.
    ExpectAsDocumented(doc, c, svc.Do(c.prepare(svc)));
  }
}

// A caller off loopback: the service alone in a network of the test's own, called from that
// network's address outside 127.0.0.0/8, so it sees a peer it cannot identify.
TEST_F(OpenApiTest, AnswersOffLoopbackAreAsDocumented) {
  auto net = e2e::IsolatedNetwork::Make();
  // Only a lack of permission to make the network skips the test. Any other error fails it at the
  // next line, so a broken setup does not pass for a skipped one.
  if (!net && Is(net.error(), e2e::ErrNetworkNotPermitted))
    GTEST_SKIP() << net.error().text() << "; run as root to play a caller off loopback";
  ASSERT_TRUE(net.has_value()) << net.error().text();
  // No store options means the in-memory store. The service keeps a pointer to the network, and
  // since `net` is declared earlier it is destroyed later.
  Service memory({}, **net);
  ASSERT_TRUE(memory.Ready());
  for (const Case& c : OffLoopbackCases()) ExpectAsDocumented(doc, c, memory.Do(c.prepare(memory)));
}

// The checker itself: a conforming rate passes, and each kind of departure is caught.
TEST_F(OpenApiTest, SchemaCheckCatchesDepartures) {
  SchemaCheck schemas(doc);
  json::value rateSchema = {{"$ref", "#/components/schemas/RecordEnvelope"}};
  // One rate that conforms, from which the departures below are made by replacing text. Its
  // created_at has a fraction without a trailing zero and an offset with a colon, the two details
  // that two of them break.
  const std::string good =
      R"({"rate":{"rate_id":"PDR-7","country":"DE","currency":"EUR","full_day":"28.00",)"
      R"("partial_day_min8h":"14.00","arrival_day":"14.00","departure_day":"14.00",)"
      R"("valid_from":"2024-01-01T00:00:00Z","source_regulation":"R","created_by":"alice",)"
      R"("created_at":"2024-05-02T10:15:30.5+02:00"}})";
  // This has to hold first: if the starting text had a problem of its own, every departure would
  // seem to be caught.
  EXPECT_EQ("", Join(schemas(rateSchema, json::parse(good))));

  struct Departure {
    std::string from, to;
  } departures[] = {
      {R"("country":"DE",)", ""},                                      // a required key missing
      {R"("full_day":"28.00")", R"("full_day":28.00)"},                // an amount as a number
      {R"("full_day":"28.00")", R"("full_day":"28.0")"},               // two decimals
      {R"("created_by":"alice",)", R"("created_by":"alice","x":1,)"},  // an unknown key
      {R"("rate_id":"PDR-7","country":"DE")", R"("country":"DE","rate_id":"PDR-7")"},  // order
      {R"(+02:00")", R"(+0200")"},            // not RFC 3339
      {R"(10:15:30.5+)", R"(10:15:30.50+)"},  // trailing zero
      {R"("valid_from":"2024-01-01T00:00:00Z")", R"("valid_from":null)"},
  };
  for (const auto& d : departures) {
    std::string bad = good;
    // Each `from` has to occur in `good` exactly as written. Otherwise find gives npos and replace
    // throws, so a departure that no longer changes anything cannot go unnoticed.
    bad.replace(bad.find(d.from), d.from.size(), d.to);
    SCOPED_TRACE(bad);
    // Asks only that something is reported, not which problem; the trace shows the altered text.
    EXPECT_NE("", Join(schemas(rateSchema, json::parse(bad))));
  }

  json::value forbidden = {{"$ref", "#/components/schemas/Forbidden"}};
  EXPECT_EQ(
      "",
      Join(schemas(
          forbidden,
          json::parse(
              R"({"error":"forbidden: callers are identified only on the loopback interface"})"))));
  // The schema fixes the whole message, so the bare word "forbidden" is not enough.
  EXPECT_NE("", Join(schemas(forbidden, json::parse(R"({"error":"forbidden"})"))));
  // Every 403 the service writes, and nothing else, is what the 403 responses describe.
  json::value refused = {{"$ref", "#/components/schemas/Refused"}};
  // The raw strings use the delimiter x because some of the messages contain )" themselves, which
  // would end a plain R"( string early.
  for (const char* text : {
           R"x({"error":"forbidden: callers are identified only on the loopback interface"})x",
           R"x({"error":"forbidden: host \"evil.example\" is not this machine"})x",
           R"x({"error":"forbidden: cross-site request refused (Sec-Fetch-Site \"cross-site\")"})x",
           R"x({"error":"forbidden: cross-site request refused (Origin \"null\" is not )x"
           R"x(\"http://127.0.0.1:8080\")"})x",
       })
    EXPECT_EQ("", Join(schemas(refused, json::parse(text)))) << text;
  // A message cut short after its opening words does not pass, so the schema describes the full
  // form of a refusal and not just its beginning.
  EXPECT_NE("", Join(schemas(refused, json::parse(R"({"error":"forbidden: cross-site"})"))));
  json::value rejected = {{"$ref", "#/components/schemas/CreateRejected"}};
  // The detail after "decode body: " is free, since it varies with the input, but a message that
  // fits none of the listed forms is refused by the next check.
  EXPECT_EQ("", Join(schemas(rejected, json::parse(R"({"error":"decode body: unexpected end"})"))));
  EXPECT_NE("", Join(schemas(rejected, json::parse(R"({"error":"something else"})"))));
}

}  // namespace
