#pragma once
// One split of URLs and "host:port" texts into their parts. The split only finds the parts (RFC
// 3986 generic syntax: scheme ":" ["//" authority] path ["?" query] ["#" fragment]); nothing is
// decoded, and what a part may hold (schemes, user info, host characters, port digits) is each
// caller's own rule over the parts, with its own error texts.
#include <optional>
#include <string>
#include <string_view>

namespace util {

// A host and what follows it: "host", "host:port", "[v6]", "[v6]:port".
struct HostPort {
  std::string host;        // without IPv6 brackets
  bool bracketed = false;  // written as "[...]"
  bool unclosed = false;   // a "[" without its "]": host is empty
  std::string afterHost;   // the rest as written: "" or ":port" (after "]" anything)

  // The text after the ":" that follows the host, when afterHost starts with one.
  std::optional<std::string_view> Port() const;
};
// text split at its last ':' (a bracketed host ends at its ']').
HostPort SplitHostPort(std::string_view text);

struct URL {
  std::string scheme;                   // lower case; empty when the text starts with none
  bool hasAuthority = false;            // "//" follows the scheme
  std::optional<std::string> userinfo;  // before the authority's last '@', without it
  HostPort hostPort;                    // the rest of the authority
  std::string path;
  std::optional<std::string> query;     // after '?'
  std::optional<std::string> fragment;  // after '#'

  // Path and query as an HTTP request target: at least "/".
  std::string Target() const;
};
// url split into its parts; every text splits.
URL SplitURL(std::string_view url);

}  // namespace util
