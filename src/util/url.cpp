/*
 * Cuts URL and host texts at their delimiters by narrowing one string_view and copying each part
 * out as a string. SplitURL takes the fragment off first, then the scheme, the query and the
 * authority; what is left is the path. The authority goes through SplitHostPort, which keeps the
 * colon in afterHost so that Port can tell an empty port from none.
 */
#include "util/url.hpp"

#include "util/text.hpp"

namespace util {

// The view points into afterHost, so it must not outlive this object or a change to it.
std::optional<std::string_view> HostPort::Port() const {
  if (!afterHost.starts_with(':')) return std::nullopt;
  return std::string_view(afterHost).substr(1);
}

HostPort SplitHostPort(std::string_view text) {
  HostPort out;
  if (text.starts_with('[')) {
    out.bracketed = true;
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      out.unclosed = true;
      return out;
    }
    // For "[::1]:80" close is 4: the three characters from index 1 give "::1", and afterHost is
    // ":80".
    out.host = std::string(text.substr(1, close - 1));
    out.afterHost = std::string(text.substr(close + 1));
    return out;
  }
  const size_t colon = text.rfind(':');
  out.host = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) out.afterHost = std::string(text.substr(colon));
  return out;
}

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the scheme at the start of url ("ws" in "ws://..."), or 0 when it has none.
size_t SchemeLength(std::string_view url) {
  // The first colon decides alone: "localhost:80/x" has the scheme "localhost" and the path
  // "80/x".
  if (url.empty() || !IsAlpha(url[0])) return 0;
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::string URL::Target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out.append("?").append(*query);
  return out;
}

URL SplitURL(std::string_view url) {
  URL out;
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (const size_t n = SchemeLength(url)) {
    out.scheme = ToLowerASCII(url.substr(0, n));
    url.remove_prefix(n + 1);
  }
  if (const size_t mark = url.find('?'); mark != std::string_view::npos) {
    out.query = std::string(url.substr(mark + 1));
    url = url.substr(0, mark);
  }
  if (url.starts_with("//")) {
    out.hasAuthority = true;
    url.remove_prefix(2);
    const size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    out.hostPort = SplitHostPort(authority);
  }
  out.path = std::string(url);
  return out;
}

}  // namespace util
