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

transactionSender::TransactionSender& Config::Sender() const {
  return sender_ ? *sender_ : transactionSender::Default();
}

ethClientWithRateLimit::Config Config::ECConfig() const {
  return ethClientWithRateLimit::CloneConfig(ecConfig_);
}

util::Error Config::Validate() const {
  auto parsed = ParseURL(url_);
  if (!parsed) return util::Join(parsed.error(), ErrURLInvalid);
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    return util::Join(ErrURLNotWS, ErrURLInvalid);
  return {};
}

namespace {

// The URL quoted for an error text, with anything unprintable escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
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
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Characters a host may hold besides letters and digits (unreserved and sub-delims, and the
// escape sign); bytes above 0x7f pass as they do in internationalised names.
bool IsHostChar(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(char(c)) != std::string_view::npos;
}

bool IsUserinfoChar(unsigned char c) {
  return IsHostChar(c) || c == ':';
}

}  // namespace

util::Result<ParsedURL> ParseURL(std::string_view url) {
  auto bad = [&](std::string_view what) -> util::Result<ParsedURL> {
    return util::Fail(util::WrapError(fmt::format("parse {}: {}", Quote(url), what), ErrURLSyntax));
  };
  for (unsigned char c : util::Octets(url)) {
    if (c < 0x20 || c == 0x7f) return bad("invalid control character in URL");
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2])) {
      return bad(fmt::format("invalid URL escape {}", Quote(url.substr(i, 3))));
    }
  }

  ParsedURL out;
  std::string_view rest = url.substr(0, url.find('#'));

  // scheme ":" when the text starts with one; otherwise a relative reference
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return bad("missing protocol scheme");
      out.scheme = std::string(rest.substr(0, i));
      std::ranges::transform(out.scheme, out.scheme.begin(),
                             [](unsigned char ch) { return char(std::tolower(ch)); });
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));

  if (out.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return bad("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!std::ranges::all_of(authority.substr(0, at), IsUserinfoChar)) {
        return bad("invalid userinfo");
      }
      authority.remove_prefix(at + 1);
    }
    std::string_view portPart;
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return bad("missing ']' in host");
      std::string_view literal = authority.substr(1, close - 1);
      const bool ok = !literal.empty() && std::ranges::all_of(literal, [](unsigned char c) {
        return IsHexDigit(char(c)) || c == ':' || c == '.' || c == '%';
      });
      if (!ok) return bad(fmt::format("invalid IPv6 host {}", Quote(literal)));
      out.host = std::string(literal);
      portPart = authority.substr(close + 1);
      if (!portPart.empty() && portPart[0] != ':') {
        return bad(fmt::format("invalid port {} after host", Quote(portPart)));
      }
    } else {
      const auto colon = authority.rfind(':');
      std::string_view host = authority.substr(0, colon);
      if (colon != std::string_view::npos) portPart = authority.substr(colon);
      for (unsigned char c : util::Octets(host)) {
        if (!IsHostChar(c)) {
          return bad(
              fmt::format("invalid character {} in host name", Quote(std::string(1, char(c)))));
        }
      }
      out.host = std::string(host);
    }
    if (!portPart.empty()) {
      std::string_view digits = portPart.substr(1);
      if (!std::ranges::all_of(digits, [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return bad(fmt::format("invalid port {} after host", Quote(portPart)));
      }
      out.port = std::string(digits);
    }
  }

  // A WebSocket URL names the node it leads to.
  if ((out.scheme == "ws" || out.scheme == "wss") && out.host.empty()) return bad("missing host");
  return out;
}

}  // namespace ethOperator
