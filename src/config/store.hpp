#pragma once
// The settings store behind config.json (private to this package). Keys are dotted and matched
// without regard to case; a value is looked up in the values set at run time, then in the file,
// then in the defaults. Values keep their JSON types.
#include "util/error.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config::store {

class Store {
 public:
  void Reset();
  void SetDefault(std::string_view key, boost::json::value v);
  void Set(std::string_view key, boost::json::value v);

  // Replaces the file layer with the JSON object in text (member names lower-cased).
  util::Error Parse(std::string_view text);

  // The value in force, or nullptr when no layer has the key.
  const boost::json::value* Get(std::string_view key) const;

  // All layers merged: sorted lower-case members, two-space indentation.
  std::string Render() const;

  // The file's members inside a section that has defaults but naming none of them, as dotted
  // names: most likely a setting's name mistyped, whose value nothing reads.
  std::vector<std::string> UnknownFileKeys() const;

 private:
  boost::json::object defaults_;
  boost::json::object file_;
  boost::json::object overrides_;
};

// Conversions of a setting's value; a value that does not convert reads as the zero value.
std::string ToText(const boost::json::value* v);
int64_t ToInt(const boost::json::value* v);
uint64_t ToUint(const boost::json::value* v);
std::chrono::nanoseconds ToDuration(const boost::json::value* v);

// Go-style duration text: "60s", "1m30s", "1.5h", "-2ms", "0".
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// A JSON string literal, escaped the way the system has always written it (<, > and & as
// \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; invalid UTF-8 as U+FFFD).
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace config::store
