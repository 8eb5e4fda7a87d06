// Peer identity of loopback TCP connections: which local user owns the other end.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/errors.h"
#include "platform/http/request.h"

namespace tarvex::platform::net {

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopback(const http::Endpoint& e);

// PeerUID()
// The uid that owns the client socket of the loopback connection local<->remote, found through
// the kernel's socket diagnostics (NETLINK_SOCK_DIAG), falling back to /proc/net/tcp{,6}.
// Fails for a non-loopback peer or when no socket matches.
[[nodiscard]] std::expected<uint32_t, Error> PeerUID(const http::Endpoint& local,
                                                     const http::Endpoint& remote);

// UserName()
// The login name of `uid`, or its decimal form when the user has no name.
std::string UserName(uint32_t uid);

}  // namespace tarvex::platform::net
