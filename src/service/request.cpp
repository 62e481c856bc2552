/*
 * Turns an HTTP request body into a record of named strings and integers. Text is parsed first,
 * then checked for repeated names, and only then copied member by member into two maps keyed by
 * the handler's own spelling of each name. The list overloads merely wrap their arguments in
 * spans, so the span versions of Decode and Read do the work. Read adds the 400 answer, which
 * means a caller that gets nothing back must not answer again.
 */
#include "service/request.hpp"

#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace service {

namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::string:
      return "string";
    // Of the kinds JSON has, only null arrives here, so a body of just null is reported as "cannot
    // decode value into the request object".
    default:
      return "value";
  }
}

// The first top-level member of an object text (one that parsed) whose name, letter case aside,
// an earlier member already has. A decoder keeping one of the two would let a proxy or a log
// see one value while the handler acts on the other.
std::optional<std::string> DuplicateMember(std::string_view text) {
  std::vector<std::string> seen;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '{' || ch == '[') ++depth;
    if (ch == '}' || ch == ']') --depth;
    if (ch != '"') continue;
    // The whole string is skipped in one go, so braces, brackets or colons inside it never change
    // depth. A backslash advances by two, which keeps an escaped quote from ending the string
    // early.
    size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? size_t{2} : size_t{1};
    const size_t next = text.find_first_not_of(" \t\r\n", end + 1);
    // A colon after the string marks it as a name rather than a value, and depth 1 limits the
    // check to the outer object. In {"a":{"A":1},"A":2} the inner "A" is at depth 2 and passes,
    // while the last one is returned.
    if (depth == 1 && next != std::string_view::npos && text[next] == ':') {
      boost::system::error_code ec;
      auto name = boost::json::parse(text.substr(i, end - i + 1), ec);
      if (!ec && name.is_string()) {
        std::string n(name.get_string());
        if (std::ranges::any_of(
                seen, [&](const std::string& s) { return util::EqualIgnoringCase(s, n); }))
          return n;
        seen.push_back(std::move(n));
      }
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<RequestBody> RequestBody::Decode(std::string_view body,
                                               std::initializer_list<std::string_view> members,
                                               std::string* error,
                                               std::initializer_list<std::string_view> integers) {
  return Decode(body, std::span(members.begin(), members.size()), error,
                std::span(integers.begin(), integers.size()));
}

std::optional<RequestBody> RequestBody::Decode(std::string_view body,
                                               std::span<const std::string_view> members,
                                               std::string* error,
                                               std::span<const std::string_view> integers) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) {
    *error = body.empty() ? "EOF" : "invalid JSON: " + ec.message();
    return std::nullopt;
  }
  if (!v.is_object()) {
    *error = "cannot decode " + std::string(KindName(v)) + " into the request object";
    return std::nullopt;
  }
  // This has to scan the text, because the parsed object no longer shows that a name was repeated.
  // It comes after the parse since the scan relies on balanced brackets and closed strings.
  if (auto name = DuplicateMember(body)) {
    *error = "duplicate member \"" + *name + "\" in the request object";
    return std::nullopt;
  }
  RequestBody out;
  // Every expected name gets an entry up front, so absent and null members end up as an empty
  // string, or as 0 in the next loop.
  for (auto name : members) out.values_[std::string(name)];
  for (auto name : integers) out.integers_[std::string(name)] = 0;
  for (const auto& [key, value] : v.get_object()) {
    bool matched = false;
    for (auto name : members) {
      if (!util::EqualIgnoringCase(key, name)) continue;
      matched = true;
      if (value.is_null()) break;  // null leaves the member as it is
      if (!value.is_string()) {
        *error = "cannot decode " + std::string(KindName(value)) + " into member " +
                 std::string(name) + " of type string";
        return std::nullopt;
      }
      out.values_[std::string(name)] = std::string(value.get_string());
      break;
    }
    // A name listed both as string and as integer is taken as a string. A key in neither list
    // falls through both loops and is ignored.
    if (matched) continue;
    for (auto name : integers) {
      if (!util::EqualIgnoringCase(key, name)) continue;
      if (value.is_null()) break;
      if (value.is_int64()) {
        out.integers_[std::string(name)] = value.get_int64();
        break;
      }
      // A fraction, an exponent form or a value past 64 bits is not an integer of the record.
      std::string number;
      // The parser picks uint64 only above the int64 range, so 9223372036854775808 is refused
      // here, as is 1.0, which parses as a double. The text starts with a space to separate it
      // from the kind name.
      if (value.is_double()) number = fmt::format(" {}", value.get_double());
      if (value.is_uint64()) number = fmt::format(" {}", value.get_uint64());
      *error = "cannot decode " + std::string(KindName(value)) + number + " into member " +
               std::string(name) + " of type integer";
      return std::nullopt;
    }
  }
  return out;
}

std::optional<RequestBody> RequestBody::Read(net::Context& c,
                                             std::initializer_list<std::string_view> members,
                                             std::initializer_list<std::string_view> integers) {
  return Read(c, std::span(members.begin(), members.size()),
              std::span(integers.begin(), integers.size()));
}

std::optional<RequestBody> RequestBody::Read(net::Context& c,
                                             std::span<const std::string_view> members,
                                             std::span<const std::string_view> integers) {
  std::string error;
  auto r = Decode(c.Body(), members, &error, integers);
  if (!r) c.String(400, error);
  return r;
}

const std::string& RequestBody::operator[](std::string_view member) const {
  // Being static, this outlives the call, so the returned reference stays valid for unknown names
  // too.
  static const std::string empty;
  auto it = values_.find(member);
  return it == values_.end() ? empty : it->second;
}

int64_t RequestBody::Int(std::string_view member) const {
  auto it = integers_.find(member);
  return it == integers_.end() ? 0 : it->second;
}

}  // namespace service
