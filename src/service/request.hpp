#pragma once
// Request bodies of the HTTP handlers: a JSON object whose string members are matched to the
// handler's record without regard to letter case. A body that is not such an object is
// answered 400 with the decoder's text.
#include "net/router.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace service {

class RequestBody {
 public:
  // Decodes the request's body into the named members (absent ones read as empty). On failure
  // answers 400 with the decoder's error text and returns nothing.
  static std::optional<RequestBody> Read(net::Context& c,
                                         std::initializer_list<std::string_view> members);
  // The decoder on its own: the record, or the error text.
  static std::optional<RequestBody> Decode(std::string_view body,
                                           std::initializer_list<std::string_view> members,
                                           std::string* error);

  // The member's value; empty when the request did not carry it.
  const std::string& operator[](std::string_view member) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace service
