#include "principal/principal.h"

#include <any>
#include <expected>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/base/diag.h"
#include "platform/base/errors.h"
#include "platform/base/json.h"
#include "platform/net/peer.h"
#include "platform/runtime/task.h"

namespace tarvex::principal {
namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// The caller of a loopback connection, in the connection's base context, shared by the
// connection's requests. Only this file can name the key, so no request brings a caller of
// its own.
struct CallerKey {};
using PeerName = std::shared_ptr<platform::net::PeerName>;

// A hosts file larger than this is read no further: the names that matter come first.
constexpr std::streamsize kMaxHostsFile = 1 << 20;

std::shared_ptr<const HostNames> readHostsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(kMaxHostsFile), '\0');
  in.read(text.data(), kMaxHostsFile);
  text.resize(static_cast<std::size_t>(in ? kMaxHostsFile : in.gcount()));
  return std::make_shared<const HostNames>(HostNames::FromHostsFile(text));
}

void diagRefusal(const http::Request& r, std::string_view why) {
  platform::Diag("tarvex: refused " + std::string(r.method().substr(0, 16)) + " from " +
                 r.remote().ip + " port " + std::to_string(r.remote().port) + ": " +
                 std::string(why));
}

// Only the routes that change the register record who asked (create and retire), and both take
// POST alone: a request of any other method cannot reach them, whatever its path.
bool needsCallerName(const http::Request& r) { return r.method() == "POST"; }

}  // namespace

void WriteRefusal(http::ResponseWriter& w, std::string_view why) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Connection", "close");
  w.WriteHeader(403);
  std::string& out = w.body();
  platform::JsonWriter json(out, platform::JsonEscaping::Response);
  json.BeginObject();
  json.Key("error");
  json.String(why);
  json.EndObject();
  out.push_back('\n');
}

LocalNames::LocalNames(std::string hostsFile)
    : path(std::move(hostsFile)),
      names(readHostsFile(this->path)),
      readAt(Clock::now().time_since_epoch().count()) {}

bool LocalNames::Contains(std::string_view name) {
  if (names.load()->Contains(name)) return true;
  // A name not among them may be one added since: read again, now and then. A caller that
  // sends foreign names over and over makes it read at most every kRereadEvery.
  const auto now = Clock::now();
  const auto last = Clock::time_point(Clock::duration(readAt.load()));
  if (now - last < kRereadEvery || !rereadMu.try_lock()) return false;
  std::scoped_lock lock(std::adopt_lock, rereadMu);
  readAt.store(now.time_since_epoch().count());
  names.store(readHostsFile(path));
  return names.load()->Contains(name);
}

Caller::Caller(http::Handler inner, Attach attachCaller, CallerHooks callerHooks,
               std::shared_ptr<LocalNames> localNames)
    : next(std::move(inner)),
      attach(std::move(attachCaller)),
      hooks(std::move(callerHooks)),
      names(std::move(localNames)) {}

// For a loopback peer nothing is looked up yet: most connections only read, and reads need
// no name. A peer on another machine has no caller at all.
http::ConnContext Caller::ConnContext() const {
  return [](const http::Endpoint& local, const http::Endpoint& remote) {
    if (!platform::net::IsLoopback(remote)) return platform::Context();
    return platform::Context().WithValue<CallerKey>(
        std::make_shared<platform::net::PeerName>(local, remote));
  };
}

http::HeadGuard Caller::HeadGuard() const {
  return [names = names, refused = hooks.refused](http::ResponseWriter& w, const http::Request& r) {
    Refusal kind{};
    const std::optional<std::string> why =
        JudgeRequest(r, [&names](std::string_view name) { return names->Contains(name); }, &kind);
    if (!why) return false;
    if (refused) refused(kind);
    diagRefusal(r, *why);
    WriteRefusal(w, *why);
    return true;
  };
}

http::Handler Caller::Handler() const {
  return [next = next, attach = attach, hooks = hooks](
             http::ResponseWriter& w, const http::Request& r) -> platform::Task<void> {
    const std::any* value = r.ctx().Value<CallerKey>();
    const PeerName* caller = value ? std::any_cast<PeerName>(value) : nullptr;
    if (caller == nullptr) {
      if (hooks.refused) hooks.refused(Refusal::kOffLoopback);
      WriteRefusal(w, kUnidentified);
      co_return;
    }
    if (!needsCallerName(r) && !(hooks.alsoNamed && hooks.alsoNamed(r))) {
      co_await next(w, r);
      co_return;
    }
    bool lookedUp = false;
    const std::expected<std::string, platform::Error> name = co_await (*caller)->Get(&lookedUp);
    if (!name) {
      if (lookedUp)
        platform::Diag("tarvex: cannot identify the caller at " + r.remote().ip + " port " +
                       std::to_string(r.remote().port) + ": " + name.error().text());
      if (hooks.refused) hooks.refused(Refusal::kUnidentified);
      WriteRefusal(w, kUnidentified);
      co_return;
    }
    co_await next(w, r.WithContext(attach(r.ctx(), *name)));
  };
}

}  // namespace tarvex::principal
