#pragma once
// Request bodies of the HTTP handlers: a JSON object whose members are matched to the handler's
// record without regard to letter case. Members are strings, or integers where the handler
// names them so. A body that is not such an object is answered 400 with the decoder's text.
#include "net/router.hpp"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace service {

class RequestBody {
 public:
  // Decodes the request's body into the named string members (absent ones read as empty) and
  // integer members (absent ones read as 0; a fraction, an exponent or a value outside 64 bits
  // is refused). On failure answers 400 with the decoder's error text and returns nothing.
  static std::optional<RequestBody> Read(net::Context& c,
                                         std::initializer_list<std::string_view> members,
                                         std::initializer_list<std::string_view> integers = {});
  // The same with member lists kept elsewhere (a route table).
  static std::optional<RequestBody> Read(net::Context& c, std::span<const std::string_view> members,
                                         std::span<const std::string_view> integers);
  // The decoder on its own: the record, or the error text.
  static std::optional<RequestBody> Decode(std::string_view body,
                                           std::initializer_list<std::string_view> members,
                                           std::string* error,
                                           std::initializer_list<std::string_view> integers = {});
  static std::optional<RequestBody> Decode(std::string_view body,
                                           std::span<const std::string_view> members,
                                           std::string* error,
                                           std::span<const std::string_view> integers);

  // The member's value; empty when the request did not carry it.
  const std::string& operator[](std::string_view member) const;
  // An integer member's value; 0 when the request did not carry it.
  int64_t Int(std::string_view member) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, int64_t, std::less<>> integers_;
};

}  // namespace service
