// Peer identity of loopback TCP connections: which local user owns the other end.
//
// A server that accepted local<->remote asks the kernel who owns the socket at `remote`:
//
//   if (IsLoopback(remote))
//     if (auto uid = PeerUID(local, remote)) name = UserName(*uid);
//
// Only a loopback peer can be answered: any other peer's socket lives on another machine.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/errors.h"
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

}  // namespace tarvex::platform::net
