/*
 * Builds the address a server listens on and decides whether a Host header may reach it.
 * HostAllowed splits the header, accepts literal IP addresses, then compares names with the bound
 * address; RefuseForeignHosts wraps that decision as middleware.
 */
#include "net/hostCheck.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace net {

namespace {

bool IsEveryInterface(std::string_view address) {
  return address.empty() || address == "0.0.0.0" || address == "::";
}

bool IsIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsLoopback(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  // The whole IPv4 range whose first byte is 127 is loopback. ntohl puts that byte on top, so the
  // shift leaves it alone.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return address == "localhost";
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); });
}

// The host of a Host header without its port; IPv6 without its brackets. Nothing when the
// header is malformed.
struct HostPart {
  std::string host;
  bool bracketed = false;
};
std::optional<HostPart> SplitHost(std::string_view header) {
  const util::HostPort hp = util::SplitHostPort(header);
  if (hp.unclosed) return std::nullopt;
  // Outside brackets only the port's ':' may appear.
  if (!hp.bracketed && hp.host.find(':') != std::string::npos) return std::nullopt;
  // Whatever follows the host must be a port of at least one digit, so "name:" and "name:8x" are
  // malformed.
  if (!hp.afterHost.empty() && !(hp.Port() && AllDigits(*hp.Port()))) return std::nullopt;
  return HostPart{hp.host, hp.bracketed};
}

}  // namespace

std::string ListenAddress(std::string_view address, std::string_view port) {
  const std::string p(port);
  if (IsEveryInterface(address)) return ":" + p;
  if (address == "localhost") return "127.0.0.1:" + p;
  // A colon without brackets means IPv6; the brackets keep its colons apart from the one before
  // the port.
  if (address.find(':') != std::string_view::npos && !address.starts_with('['))
    return "[" + std::string(address) + "]:" + p;
  return std::string(address) + ":" + p;
}

bool HostAllowed(std::string_view hostHeader, std::string_view boundAddress) {
  if (hostHeader.empty()) return true;
  auto part = SplitHost(hostHeader);
  if (!part || part->host.empty()) return false;
  // Any literal address passes, not only the bound one, because rebinding depends on a name.
  if (part->bracketed ? IsIPv6(part->host) : IsIPv4(part->host)) return true;
  // The header's host has lost its brackets in SplitHost, so the bound address loses them too.
  // Host names ignore case, hence the lowering of both sides.
  std::string bound = util::ToLowerASCII(boundAddress);
  if (bound.size() >= 2 && bound.front() == '[' && bound.back() == ']')
    bound = bound.substr(1, bound.size() - 2);
  const std::string host = util::ToLowerASCII(part->host);
  if (!IsEveryInterface(bound) && host == bound) return true;
  return host == "localhost" && !part->bracketed && (IsEveryInterface(bound) || IsLoopback(bound));
}

HandlerFunc RefuseForeignHosts(std::string boundAddress) {
  return [bound = std::move(boundAddress)](Context& c) {
    // Returning is enough to let the request through, as Context::Next goes on to the next handler
    // by itself. Only Abort stops the chain.
    if (HostAllowed(c.GetHeader("Host"), bound)) return;
    c.String(kForeignHostStatus, std::string(kForeignHostText));
    c.Abort();
  };
}

}  // namespace net
