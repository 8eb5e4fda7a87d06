// Setting up the server's listening socket: reading "host:port", binding and listening, the
// open-files limit, how many io threads pay, and the text forms of the connections' endpoints.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/http/request.h"

namespace tarvex::platform::http::detail {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal; empty for every interface
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". The error reads "missing port in address" and
// the like.
std::expected<HostPort, std::string> SplitHostPort(std::string_view addr);

// A port number or service name ("http"); empty is 0, any port. The error reads "invalid port"
// or "unknown port".
std::expected<std::uint16_t, std::string> ParsePort(const std::string& port);

// Binds and listens on `addr` ("host:port"), resolving a host name on `ctx`, which need not
// run. The error reads like "listen tcp :8080: bind: address already in use". The listener
// has TCP_NODELAY set, which the connections it accepts inherit: responses go out whole, at
// once.
std::expected<boost::asio::ip::tcp::acceptor, Error> BindAndListen(boost::asio::io_context& ctx,
                                                                   const std::string& addr);

// The socket of an accepted connection, on the io thread that serves it.
using ConnSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// AcceptNow()
// Takes the next connection waiting on `listener`, which must be non-blocking, without waiting:
// `would_block` when none waits. The socket comes non-blocking and closed on exec from accept4
// itself, without delay (from the listener, which `BindAndListen` set so), and registered with
// `executor`'s poller, so that serving it needs no further system call to set it up, and closing
// it none to take it out of the poller again. `peer` is the client's end.
std::expected<ConnSocket, boost::system::error_code> AcceptNow(
    boost::asio::ip::tcp::acceptor& listener,
    const boost::asio::io_context::executor_type& executor, boost::asio::ip::tcp::endpoint& peer);

// Raises the open-files soft limit to the hard one; returns how many connections may be open at
// once while leaving room for the files the rest of the process needs, `ioThreads` io threads'
// own among them.
std::size_t RaiseOpenFilesLimit(int ioThreads);

// The CPUs this process may run on: more io threads than that only take turns on them,
// which shows as tail latency when the server is pinned to a few CPUs.
int UsableCPUs();

// System error texts read "Address already in use"; ours continue a sentence.
std::string LowerFirst(std::string s);

// The endpoint as the system's address formatting writes it ("127.0.0.1", "::ffff:10.0.0.1").
Endpoint ToEndpoint(const boost::asio::ip::tcp::endpoint& e);

// "127.0.0.1:8080", "[::1]:8080".
std::string Describe(const Endpoint& e);

}  // namespace tarvex::platform::http::detail
