// Request: one HTTP request as a handler sees it.
//
// The bytes of a request (`Message`) belong to whoever read it, the server's connection or a
// test, and stay valid for the whole handler call. A `Request` is a view of a message plus the
// request's context and path values, so `WithContext` copies none of the message's bytes: only
// the path values the router has set (a few short strings) and the context's handle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"

namespace tarvex::platform::http {

// One end of a TCP connection.
struct Endpoint {
  std::string ip;  // textual address: "127.0.0.1", "::1", "::ffff:127.0.0.1"
  uint16_t port = 0;
};

// Header fields in the order received; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void clear() { fields.clear(); }
  bool empty() const { return fields.empty(); }
  const std::vector<Field>& all() const { return fields; }

 private:
  std::vector<Field> fields;
};

// The bytes of one request, as read from the wire.
struct Message {
  std::string method;    // "GET"
  std::string target;    // the request target as sent: "/admin/per-diem-rates/?country=DE"
  std::string path;      // the target's path, escaped as sent
  std::string rawQuery;  // after "?", without it; empty when absent
  Headers header;
  std::string body;
  bool bodyTruncated = false;  // the client sent more than the server's body cap
  Endpoint remote;
  Endpoint local;
};

class Request {
 public:
  Request(const Message& message, Context ctx) : msg(&message), context(std::move(ctx)) {}

  std::string_view method() const { return msg->method; }
  std::string_view target() const { return msg->target; }
  std::string_view path() const { return msg->path; }
  std::string_view rawQuery() const { return msg->rawQuery; }
  std::optional<std::string_view> header(std::string_view name) const {
    return msg->header.Get(name);
  }
  const Headers& headers() const { return msg->header; }
  std::string_view body() const { return msg->body; }
  bool bodyTruncated() const { return msg->bodyTruncated; }
  const Endpoint& remote() const { return msg->remote; }
  const Endpoint& local() const { return msg->local; }

  const Context& ctx() const { return context; }

  // A copy that differs only in its context.
  [[nodiscard]] Request WithContext(Context ctx) const {
    Request r = *this;
    r.context = std::move(ctx);
    return r;
  }

  // Request::PathValue()
  // The percent-decoded value of the wildcard `name` in the matched route; empty if none.
  std::string_view PathValue(std::string_view name) const {
    for (std::size_t i = 0; i < nValues; ++i)
      if (values[i].first == name) return values[i].second;
    return {};
  }
  // Sets a wildcard's value; the router calls it. At most `kMaxPathValues` are kept.
  void SetPathValue(std::string_view name, std::string value) {
    for (std::size_t i = 0; i < nValues; ++i)
      if (values[i].first == name) {
        values[i].second = std::move(value);
        return;
      }
    if (nValues < values.size()) values[nValues++] = {name, std::move(value)};
  }

  static constexpr std::size_t kMaxPathValues = 4;

 private:
  const Message* msg;
  Context context;
  std::array<std::pair<std::string_view, std::string>, kMaxPathValues> values{};
  std::size_t nValues = 0;
};

}  // namespace tarvex::platform::http
