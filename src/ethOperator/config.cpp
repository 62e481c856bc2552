/*
 * Holds the settings of a chain operator and decides whether its node URL is usable. The With
 * methods store what they are given and return the same object for chaining; the URL is checked
 * only when ValidURL or Validate is called. Both rely on ParseURL, which checks the raw text
 * first, then splits it and checks the parts. ValidURL adds the rule that the scheme must be ws or
 * wss.
 */
#include "ethOperator/ethOperator.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace ethOperator {

Config& Config::WithURL(std::string url) {
  url_ = std::move(url);
  return *this;
}

Config& Config::WithSpecifiedChainID(uint64_t chainID) {
  chainID_ = chainID;
  return *this;
}

Config& Config::WithNativeTokenSymbol(std::string symbol) {
  nativeTokenSymbol_ = std::move(symbol);
  return *this;
}

Config& Config::WithECConfig(ethClientWithRateLimit::Config ecConfig) {
  ecConfig_ = std::move(ecConfig);
  return *this;
}

Config& Config::WithSender(std::shared_ptr<transactionSender::TransactionSender> sender) {
  sender_ = std::move(sender);
  return *this;
}

Config& Config::WithCallTimeout(std::chrono::milliseconds limit) {
  callTimeout_ = limit;
  return *this;
}

Config& Config::WithCounters(std::shared_ptr<monitoring::Counters> counters) {
  counters_ = std::move(counters);
  return *this;
}

// Falls back to the shared default when no sender was set. The reference does not extend the life
// of a configured sender, so it must not outlive the last shared_ptr to it.
transactionSender::TransactionSender& Config::Sender() const {
  return sender_ ? *sender_ : transactionSender::Default();
}

// Hands out a clone, so changes made by the caller do not reach ecConfig_.
ethClientWithRateLimit::Config Config::ECConfig() const {
  return ethClientWithRateLimit::CloneConfig(ecConfig_);
}

util::Result<util::URL> Config::ValidURL() const {
  auto parsed = ParseURL(url_);
  // The specific error is joined with ErrURLInvalid here and below, so a caller can test for
  // either the exact cause or a bad URL in general.
  if (!parsed) return util::Fail(util::Join(parsed.error(), ErrURLInvalid));
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    return util::Fail(util::Join(ErrURLNotWS, ErrURLInvalid));
  return parsed;
}

// Checks the URL alone; the other settings are not examined.
util::Error Config::Validate() const {
  auto url = ValidURL();
  return url ? util::Error{} : url.error();
}

namespace {

// The URL quoted for an error text, with anything unprintable escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Works on unsigned bytes, so those from 0x80 up are not taken for negative values below 0x20
  // and pass unchanged. A newline comes out as \x0a.
  for (unsigned char c : util::Octets(s)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
  return out;
}

bool IsHexDigit(char c) {
  // The cast is needed because std::isxdigit is undefined for negative char values.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Characters a host may hold besides letters and digits (unreserved and sub-delims, and the
// escape sign); bytes above 0x7f pass as they do in internationalised names.
bool IsHostChar(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;
  // The percent sign can be accepted alone because ParseURL has already checked that two hex
  // digits follow it.
  return std::string_view("-._~!$&'()*+,;=%").find(char(c)) != std::string_view::npos;
}

bool IsUserinfoChar(unsigned char c) {
  // The colon separates user name from password. An @ is not accepted, so inside either of them it
  // must be percent-encoded.
  return IsHostChar(c) || c == ':';
}

}  // namespace

// Returns the split URL, or an ErrURLSyntax error quoting the whole input and the first problem
// found. The order of the checks therefore decides which message a URL with several faults gets.
util::Result<util::URL> ParseURL(std::string_view url) {
  auto bad = [&](std::string_view what) -> util::Result<util::URL> {
    return util::Fail(util::WrapError(fmt::format("parse {}: {}", Quote(url), what), ErrURLSyntax));
  };
  for (unsigned char c : util::Octets(url)) {
    if (c < 0x20 || c == 0x7f) return bad("invalid control character in URL");
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // The length test comes first so that the two digits are never read past the end. "%4" has
    // size 2 and fails at i = 0 because 2 >= 2, while "%41" has size 3 and goes on to the digit
    // tests.
    if (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2])) {
      return bad(fmt::format("invalid URL escape {}", Quote(url.substr(i, 3))));
    }
  }
  if (url.starts_with(':')) return bad("missing protocol scheme");

  util::URL out = util::SplitURL(url);
  if (out.scheme.empty() && !out.hasAuthority) {
    // When there is no slash, find gives npos and the whole path is the first segment. A colon
    // there would be ambiguous with a scheme, so it is refused; a colon after the first slash is
    // allowed.
    std::string_view first = std::string_view(out.path).substr(0, out.path.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return bad("first path segment in URL cannot contain colon");
    }
  }

  if (out.hasAuthority) {
    if (out.userinfo && !std::ranges::all_of(*out.userinfo, IsUserinfoChar)) {
      return bad("invalid userinfo");
    }
    const util::HostPort& hp = out.hostPort;
    if (hp.unclosed) return bad("missing ']' in host");
    if (hp.bracketed) {
      // The emptiness test is needed because all_of is true for an empty range, which would let
      // "[]" through.
      const bool ok = !hp.host.empty() && std::ranges::all_of(hp.host, [](unsigned char c) {
        return IsHexDigit(char(c)) || c == ':' || c == '.' || c == '%';
      });
      if (!ok) return bad(fmt::format("invalid IPv6 host {}", Quote(hp.host)));
    } else {
      for (unsigned char c : util::Octets(hp.host)) {
        if (!IsHostChar(c)) {
          return bad(
              fmt::format("invalid character {} in host name", Quote(std::string(1, char(c)))));
        }
      }
    }
    // Text after the host must be a port made of digits; anything else is refused together with
    // the text that followed.
    if (!hp.afterHost.empty()) {
      const auto digits = hp.Port();
      if (!digits ||
          !std::ranges::all_of(*digits, [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return bad(fmt::format("invalid port {} after host", Quote(hp.afterHost)));
      }
    }
  }

  // A WebSocket URL names the node it leads to.
  if ((out.scheme == "ws" || out.scheme == "wss") && out.hostPort.host.empty()) {
    // Tested outside the authority block so that a ws or wss URL with no authority at all is
    // refused too.
    return bad("missing host");
  }
  // Other schemes are returned as parsed: an http URL can succeed here and is then refused by
  // ValidURL with ErrURLNotWS.
  return out;
}

}  // namespace ethOperator
