// Who the caller is, and who is refused.
//
// Configuration is the command line alone, so there are no passwords or tokens to check: the
// caller of a loopback connection is the local user that owns the client's socket, which only
// the kernel can tell (platform/net/peer), and that user's login name is the principal. The
// service's three hooks on its server carry this out:
//
//   Caller caller(router, httpapi::WithPrincipal);
//   Server srv({.handler = caller.Handler(), .connContext = caller.ConnContext(),
//               .headGuard = caller.HeadGuard(), ...});
//
// - the connection hook marks a loopback connection as one whose caller can be looked up;
// - the head guard refuses, once a request's header is read and before its body is, every
//   request that a web page could have made in the user's name (guard.h);
// - the handler refuses a caller off the loopback interface, looks up the caller at its
//   connection's first request that changes something (POST, the only method of the routes
//   that record who asked), refuses one that cannot be identified, and hands the name to the
//   endpoints through `attach`. Reads carry no principal and cost no lookup.
//
// Every refusal is 403 with an error envelope and "Connection: close", and one diagnostic line
// on standard error (rate-limited): nothing is read or changed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "principal/guard.h"

namespace tarvex::principal {

// How the endpoints receive the caller's name: a context derived from the request's that
// carries it.
using Attach = std::function<platform::Context(const platform::Context& ctx, std::string name)>;

// The refusal of a caller that is not on the loopback interface, or whose socket's owner
// cannot be found.
inline constexpr std::string_view kUnidentified =
    "forbidden: callers are identified only on the loopback interface";

// WriteRefusal()
// Answers 403 with the error envelope holding `why`, closing the connection afterwards: the
// caller would only be refused again, and kept open the connection would hold a slot that an
// identified caller may need.
void WriteRefusal(platform::http::ResponseWriter& w, std::string_view why);

// LocalNames
// The names that /etc/hosts maps to a loopback address, read at start and read again when a
// Host is not among them, at most every `kRereadEvery`, so that an edit of the file is seen
// without a restart. Safe for concurrent use.
class LocalNames {
 public:
  static constexpr auto kRereadEvery = std::chrono::seconds(10);

  explicit LocalNames(std::string path = "/etc/hosts");

  // LocalNames::Contains()
  // Whether `name` is one of the names, after a new reading if it was not and the last
  // reading is old enough.
  bool Contains(std::string_view name);

 private:
  const std::string path;
  std::atomic<std::shared_ptr<const HostNames>> names;
  std::mutex rereadMu;  // one reading at a time
  std::atomic<std::chrono::steady_clock::rep> readAt;
};

// What the service adds to the caller's rules: which requests besides POST need their caller's
// name (a page that says who the caller is), and who hears of each refusal (the metrics).
struct CallerHooks {
  std::function<bool(const platform::http::Request&)> alsoNamed;
  std::function<void(Refusal)> refused;
};

class Caller {
 public:
  // `next` serves the requests that pass (the router); `attach` hands it the caller's name.
  Caller(platform::http::Handler next, Attach attach, CallerHooks hooks = {},
         std::shared_ptr<LocalNames> names = std::make_shared<LocalNames>());

  platform::http::ConnContext ConnContext() const;
  platform::http::HeadGuard HeadGuard() const;
  platform::http::Handler Handler() const;

 private:
  platform::http::Handler next;
  Attach attach;
  CallerHooks hooks;
  std::shared_ptr<LocalNames> names;
};

}  // namespace tarvex::principal
