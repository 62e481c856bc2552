#include "service/request.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>

namespace service {

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    default: return "value";
  }
}

}  // namespace

std::optional<RequestBody> RequestBody::Decode(std::string_view body,
                                               std::initializer_list<std::string_view> members,
                                               std::string* error) {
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
  RequestBody out;
  for (auto name : members) out.values_[std::string(name)];
  for (const auto& [key, value] : v.get_object()) {
    for (auto name : members) {
      if (!EqualIgnoringCase(key, name)) continue;
      if (value.is_null()) break;  // null leaves the member as it is
      if (!value.is_string()) {
        *error = "cannot decode " + std::string(KindName(value)) + " into member " +
                 std::string(name) + " of type string";
        return std::nullopt;
      }
      out.values_[std::string(name)] = std::string(value.get_string());
      break;
    }
  }
  return out;
}

std::optional<RequestBody> RequestBody::Read(net::Context& c,
                                             std::initializer_list<std::string_view> members) {
  std::string error;
  auto r = Decode(c.Body(), members, &error);
  if (!r) c.String(400, error);
  return r;
}

const std::string& RequestBody::operator[](std::string_view member) const {
  static const std::string empty;
  auto it = values_.find(member);
  return it == values_.end() ? empty : it->second;
}

}  // namespace service
