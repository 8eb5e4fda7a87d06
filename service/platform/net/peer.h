// Peer identity of loopback TCP connections: which local user owns the other end.
//
// A server that accepted local<->remote asks the kernel who owns the socket at `remote`:
//
//   if (IsLoopback(remote))
//     if (auto uid = PeerUID(local, remote)) name = UserName(*uid);
//
// Only a loopback peer can be answered: any other peer's socket lives on another machine.
// A server that needs the name for some requests only keeps a `PeerName` per connection and
// asks it when a request needs the name: the lookup is made once, at the first such request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/errors.h"
#include "platform/http/request.h"
#include "platform/runtime/task.h"

namespace tarvex::platform::net {

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopback(const http::Endpoint& e);

// PeerUID()
// The uid that owns the client socket of the loopback connection local<->remote, found through
// the kernel's socket diagnostics (NETLINK_SOCK_DIAG), falling back to /proc/net/tcp{,6} when
// those cannot answer (unavailable, or failing otherwise than about the socket itself).
// Fails for a non-loopback peer or when no socket matches. A client socket that no process
// holds any more (closed, in TIME-WAIT) has no owner and fails too: the kernel reports uid 0
// for such sockets, which must never pass for root. Reading the tables may take long: an io
// thread asks `PeerName` instead.
[[nodiscard]] std::expected<uint32_t, Error> PeerUID(const http::Endpoint& local,
                                                     const http::Endpoint& remote);

// NetlinkPeerUID()
// The first half of `PeerUID`: one exact lookup of the four-tuple through NETLINK_SOCK_DIAG,
// which never waits: the kernel answers within the request or not at all. An answer that
// names another socket than the client's (a listener bound to the client's port) is a failure.
[[nodiscard]] std::expected<uint32_t, Error> NetlinkPeerUID(const http::Endpoint& local,
                                                            const http::Endpoint& remote);

// SocketTablePeerUID()
// The fallback of `PeerUID` on one socket table: `table` is the text of /proc/net/tcp or of
// /proc/net/tcp6 (the kind is told by the width of the addresses). Finds the row whose local
// end is `remote` and whose remote end is `local` and returns its uid.
[[nodiscard]] std::expected<uint32_t, Error> SocketTablePeerUID(std::string_view table,
                                                                const http::Endpoint& local,
                                                                const http::Endpoint& remote);

// UserName()
// The login name of `uid`, or its decimal form when the user has no name. It may wait for the
// user database (NSS, perhaps a directory server). Names are remembered
// for up to a minute, so a renamed user may be named the old way until then. Thread-safe.
std::string UserName(uint32_t uid);

// How long a connection waits at most for the slow half of its caller's lookup (the user
// database, the socket tables) before the caller is refused.
inline constexpr std::chrono::seconds kSlowLookupWithin{2};

// RunSlowLookup()
// Runs `work` (a lookup that may take long: the user database, the socket tables) on the slow
// lookups' thread of its own and resumes the awaiting task on its io thread with the answer,
// or after `kSlowLookupWithin` with the failure "the user database did not answer in time".
// With 64 lookups waiting for that thread already, fails at once ("too many callers being
// looked up; try again"). Off the io threads (no io context named on the calling thread) it
// runs `work` in place. `PeerName::Get` uses it.
Task<std::expected<std::string, Error>> RunSlowLookup(
    std::function<std::expected<std::string, Error>()> work);

// PeerName
// The login name of the user that owns the client socket of one loopback connection
// (`PeerUID`, then `UserName`), looked up at the first `Get` and kept, found or not, for the
// later ones: a connection is asked for its caller by each of its requests that needs one, and
// the owner of its client socket does not change. Made per connection, it does nothing until
// asked. Not thread-safe: it belongs to one connection, whose requests come one at a time.
class PeerName {
 public:
  PeerName(http::Endpoint ours, http::Endpoint theirs)
      : local(std::move(ours)), remote(std::move(theirs)) {}

  // PeerName::Get()
  // The name, or why the caller cannot be identified. `lookedUp`, if given, tells whether this
  // call made the lookup. It never blocks an io thread: the kernel answers at once, and an
  // answer that is not the client's alone (a socket of another kind bound to its port) refuses
  // the caller at once; what may take long (a name not read lately, or the socket tables where
  // the kernel's diagnostics cannot answer) runs on a thread of its own while the task waits,
  // at most `kSlowLookupWithin`. Off the io threads it runs in place.
  Task<std::expected<std::string, Error>> Get(bool* lookedUp = nullptr);

 private:
  http::Endpoint local, remote;
  std::optional<std::expected<std::string, Error>> found;
};

}  // namespace tarvex::platform::net
