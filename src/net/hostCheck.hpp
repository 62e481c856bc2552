#pragma once
// Where a server listens, and which Host headers it answers. A server on a private address is
// still reachable from a browser inside the network: a page of a foreign site can rebind its
// own name to the server's address (DNS rebinding) and then talk to it as if it were that
// site. Such a request carries the foreign name in its Host header, which no administrator's
// request does: they name the server by its address.
#include "net/router.hpp"

#include <string>
#include <string_view>

namespace net {

// The answer to a request whose Host header names a foreign host.
inline constexpr int kForeignHostStatus = 421;
inline constexpr std::string_view kForeignHostText =
    "421 Misdirected Request: the Host header must name this server by its IP address";

// The "host:port" a Server listens on for a bind-address setting and a port: "", "0.0.0.0"
// and "::" are every interface (":port"), "localhost" is 127.0.0.1, an IPv6 address is
// bracketed; anything else is passed on (the server refuses what is not an IP address).
std::string ListenAddress(std::string_view address, std::string_view port);

// True when the Host header may reach a server bound to boundAddress: an IP address (IPv6 in
// brackets) or the bound address itself, each optionally with a port; "localhost" when the
// server listens on a loopback address or on every interface. A request without a Host header
// (HTTP/1.0; never a browser's) passes.
bool HostAllowed(std::string_view hostHeader, std::string_view boundAddress);

// Middleware: a request whose Host header HostAllowed refuses is answered kForeignHostStatus
// with kForeignHostText, and its handlers do not run.
HandlerFunc RefuseForeignHosts(std::string boundAddress);

}  // namespace net
