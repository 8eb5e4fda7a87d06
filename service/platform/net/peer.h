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

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/errors.h"
#include "platform/http/request.h"

namespace tarvex::platform::net {

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopback(const http::Endpoint& e);

// PeerUID()
// The uid that owns the client socket of the loopback connection local<->remote, found through
// the kernel's socket diagnostics (NETLINK_SOCK_DIAG), falling back to /proc/net/tcp{,6} when
// those cannot answer (unavailable, or failing otherwise than about the socket itself).
// Fails for a non-loopback peer or when no socket matches. A client socket that no process
// holds any more (closed, in TIME-WAIT) has no owner and fails too: the kernel reports uid 0
// for such sockets, which must never pass for root.
[[nodiscard]] std::expected<uint32_t, Error> PeerUID(const http::Endpoint& local,
                                                     const http::Endpoint& remote);

// NetlinkPeerUID()
// The first half of `PeerUID`: one exact lookup of the four-tuple through NETLINK_SOCK_DIAG.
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
// The login name of `uid`, or its decimal form when the user has no name. Names are remembered
// for up to a minute, so a renamed user may be named the old way until then. Thread-safe.
std::string UserName(uint32_t uid);

// PeerName
// The login name of the user that owns the client socket of one loopback connection
// (`PeerUID`, then `UserName`), looked up at the first `Get` and kept, found or not, for the
// later ones: a connection is asked for its caller by each of its requests that needs one, and
// the owner of its client socket does not change. Made per connection, it does nothing until
// asked. Not thread-safe: it belongs to one connection, whose requests come one at a time.
class PeerName {
 public:
  PeerName(http::Endpoint local, http::Endpoint remote)
      : local(std::move(local)), remote(std::move(remote)) {}

  // The name, or why the caller cannot be identified. `lookedUp`, if given, tells whether this
  // call made the lookup.
  const std::expected<std::string, Error>& Get(bool* lookedUp = nullptr);

 private:
  http::Endpoint local, remote;
  std::optional<std::expected<std::string, Error>> found;
};

}  // namespace tarvex::platform::net
