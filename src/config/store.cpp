/*
 * Keeps three layers of JSON objects and answers questions about them by dotted key. SetPath,
 * GetPath and LowerKeys lower-case names in the same way, so that lookups can compare exact
 * strings. Get searches the layers one by one, whereas Render lays them over one another with
 * MergeInto and prints the result with Write. The To... functions turn a found value into a plain
 * type and accept the nullptr that Get returns for a missing key. Nothing here locks, so a call
 * that changes a Store must not overlap with others on it.
 */
#include "config/store.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace config::store {

namespace json = boost::json;

namespace {

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "Db.Host" gives {"db", "host"}. An empty key still yields one empty part, so the parts.back() of
// SetPath and GetPath is valid.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    parts.push_back(Lower(key.substr(start, dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Member names lower-cased at every level; objects that meet under one name are merged.
json::value LowerKeys(const json::value& v);

// src wins, except that two objects under one name are merged member by member:
// {"db":{"host":"a","port":1}} with {"db":{"port":2}} keeps host "a" and takes port 2. Arrays are
// replaced whole.
void MergeInto(json::object& dst, const json::object& src) {
  for (const auto& [k, val] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->value().is_object() && val.is_object()) {
      MergeInto(it->value().as_object(), val.as_object());
    } else {
      dst[k] = val;
    }
  }
}

json::value LowerKeys(const json::value& v) {
  if (v.is_object()) {
    json::object out;
    for (const auto& [k, val] : v.as_object()) {
      // A one-member object lets MergeInto settle names that become equal:
      // {"Db":{"Host":1},"db":{"Port":2}} becomes {"db":{"host":1,"port":2}}. Plain assignment
      // would keep only the later object.
      json::object one;
      one[Lower(k)] = LowerKeys(val);
      MergeInto(out, one);
    }
    return out;
  }
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.as_array()) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

void SetPath(json::object& root, std::string_view key, json::value v) {
  auto parts = SplitKey(key);
  json::object* obj = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    json::value& next = (*obj)[parts[i]];
    // operator[] has just created a missing member as null, and a scalar may stand here from an
    // earlier call; both give way to an empty object. Setting "a.b" after "a" = 5 loses the 5.
    if (!next.is_object()) next = json::object();
    obj = &next.as_object();
  }
  (*obj)[parts.back()] = std::move(v);
}

// The pointer leads into root and lasts only until that layer changes. A member holding JSON null
// counts as found, so in Get it hides the layers below.
const json::value* GetPath(const json::object& root, std::string_view key) {
  auto parts = SplitKey(key);
  const json::object* obj = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = obj->find(parts[i]);
    if (it == obj->end() || !it->value().is_object()) return nullptr;
    obj = &it->value().as_object();
  }
  auto it = obj->find(parts.back());
  return it == obj->end() ? nullptr : &it->value();
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers; never produced by a parse
    out += "null";
    return;
  }
  char buf[400];
  // Without a precision, to_chars writes the shortest digits that read back as the same double:
  // 5.0 gives "5", 1e21 gives "1e+21". Fixed form stops below 1e21, which keeps it far shorter
  // than buf.
  double a = std::fabs(d);
  // Plain decimal form, except very large or very small magnitudes (as the system always wrote).
  auto fmtKind = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                     : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmtKind);
  std::string s(buf, ec == std::errc() ? end : buf);
  // "1e-07" -> "1e-7"
  if (auto e = s.find("e-0"); e != std::string::npos) s.erase(e + 2, 1);
  if (auto e = s.find("e+0"); e != std::string::npos) s.erase(e + 2, 1);
  out += s;
}

// depth is the level of v itself: its members are indented one step more and its closing bracket
// by depth. The caller has already written the indentation in front of v.
void Write(std::string& out, const json::value& v, int depth) {
  auto indent = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case json::kind::string:
      AppendQuoted(out, v.get_string());
      break;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        indent(depth + 1);
        Write(out, a[i], depth + 1);
      }
      indent(depth);
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      // A json::object iterates in insertion order; sorting pointers to its members makes the text
      // independent of the order in which settings were made.
      std::vector<std::pair<std::string_view, const json::value*>> members;
      for (const auto& [k, val] : o) members.emplace_back(std::string_view(k), &val);
      std::sort(members.begin(), members.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
      out.push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        indent(depth + 1);
        AppendQuoted(out, members[i].first);
        out += ": ";
        Write(out, *members[i].second, depth + 1);
      }
      indent(depth);
      out.push_back('}');
      break;
    }
  }
}

// Decimal integer text, optionally signed and with a zero fraction ("97", "-3", "97.00").
std::optional<int64_t> ParseIntText(std::string_view s) {
  // "97.00" is cut to "97" here, while "97." and "97.5" are refused.
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    s = s.substr(0, dot);
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must reach the end of the text, or "12abc" would read as 12; a number outside int64
  // shows in ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void Store::Reset() {
  defaults_.clear();
  file_.clear();
  overrides_.clear();
}

void Store::SetDefault(std::string_view key, json::value v) {
  SetPath(defaults_, key, std::move(v));
}

void Store::Set(std::string_view key, json::value v) {
  SetPath(overrides_, key, std::move(v));
}

// file_ is assigned only after both checks, so a failed call leaves the previous file layer in
// force.
util::Error Store::Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return util::Errorf("While parsing config: {}", ec.message());
  if (!v.is_object()) return util::NewError("While parsing config: the file is not a JSON object");
  file_ = LowerKeys(v).as_object();
  return {};
}

// Layers are not merged here. With defaults for db.host and db.port and an override of db.host,
// "db" gives the override's object with host alone, while "db.port" still reaches the default.
const json::value* Store::Get(std::string_view key) const {
  for (const json::object* layer : {&overrides_, &file_, &defaults_})
    if (const json::value* v = GetPath(*layer, key)) return v;
  return nullptr;
}

std::string Store::Render() const {
  // Works on a copy, from the weakest layer to the strongest, because MergeInto lets the later
  // source win.
  json::object all = defaults_;
  MergeInto(all, file_);
  MergeInto(all, overrides_);
  std::string out;
  Write(out, all, 0);
  return out;
}

std::vector<std::string> Store::UnknownFileKeys() const {
  std::vector<std::string> out;
  for (const auto& [section, members] : file_) {
    const auto known = defaults_.find(section);
    // A section without an object of defaults offers nothing to compare with. Only direct members
    // are compared, so an unknown name deeper inside a known member is not listed.
    if (known == defaults_.end() || !known->value().is_object() || !members.is_object()) continue;
    for (const auto& member : members.get_object())
      if (!known->value().get_object().contains(member.key()))
        out.push_back(std::string(section) + "." + std::string(member.key()));
  }
  return out;
}

std::string ToText(const json::value* v) {
  if (v == nullptr) return {};
  switch (v->kind()) {
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::double_: {
      std::string s;
      AppendDouble(s, v->get_double());
      return s;
    }
    case json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    default:
      return {};
  }
}

int64_t ToInt(const json::value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::kind::int64:
      return v->get_int64();
    case json::kind::uint64:
      return v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? 0
                 : static_cast<int64_t>(v->get_uint64());
    case json::kind::double_: {
      double d = std::trunc(v->get_double());
      // The fraction is dropped toward zero: -2.9 gives -2. The bounds lie slightly inside the
      // int64 range because casting a double outside it is undefined; NaN fails both comparisons
      // and gives 0.
      return (d >= -9.2e18 && d <= 9.2e18) ? static_cast<int64_t>(d) : 0;
    }
    case json::kind::string:
      return ParseIntText(v->get_string()).value_or(0);
    default:
      return 0;
  }
}

uint64_t ToUint(const json::value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::kind::uint64:
      return v->get_uint64();
    case json::kind::double_: {
      double d = std::trunc(v->get_double());
      return (d >= 0 && d <= 1.8e19) ? static_cast<uint64_t>(d) : 0;
    }
    case json::kind::string: {
      std::string_view s = v->get_string();
      uint64_t u = 0;
      // Read as unsigned first, since ToInt would lose values above the int64 maximum. "97.00"
      // fails here and succeeds there; "-3" comes back negative and gives 0.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
      if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return u;
      int64_t i = ToInt(v);  // signed or with a zero fraction
      return i < 0 ? 0 : static_cast<uint64_t>(i);
    }
    default: {
      int64_t i = ToInt(v);
      return i < 0 ? 0 : static_cast<uint64_t>(i);
    }
  }
}

std::chrono::nanoseconds ToDuration(const json::value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) {
    // ParseDuration demands a unit, so "1500" becomes "1500ns". An empty text becomes "ns", which
    // has no digits and ends as zero.
    std::string s(v->get_string());
    // A text without a unit counts nanoseconds.
    if (s.find_first_of("nsuµmh") == std::string::npos) s += "ns";
    return ParseDuration(s).value_or(std::chrono::nanoseconds{});
  }
  return std::chrono::nanoseconds(ToInt(v));
}

// Wide enough that a duration's parts cannot overflow before the range check.
__extension__ typedef __int128 I128;

// Adds up number-and-unit parts; the sign is read once and applies to the sum, so "-1m30s" is 60 s
// + 30 s, negated. Units may repeat and come in any order.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5
      {"\xCE\xBCs", 1000},                                          // U+03BC
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000},
  };
  constexpr I128 kMax = std::numeric_limits<int64_t>::max();
  I128 total = 0;
  while (!s.empty()) {
    I128 whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      whole = whole * 10 + (s[i] - '0');
      digits = true;
      // Checked after each digit, so whole stays small enough for the next multiplication however
      // long the text is.
      if (whole > kMax) return std::nullopt;
    }
    I128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        digits = true;
        if (scale < static_cast<I128>(1000000000000000000)) {  // further digits are noise
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so "ms" is taken whole and not as "m" and then
    // "s".
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unitName = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& k : kUnits)
      if (k.name == unitName) unit = &k;
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(u);
    // For "1.5h" whole is 1, frac 5 and scale 10: 3600000000000 + 5 * 3600000000000 / 10 =
    // 5400000000000 ns. Multiplying before dividing keeps the fraction; anything below a
    // nanosecond is cut off.
    total += whole * unit->ns + frac * unit->ns / scale;
    // int64 reaches one further below zero than above. The negation below is done in 128 bits, so
    // that lowest value survives it.
    if (total > kMax + (neg ? 1 : 0)) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one UTF-8 sequence.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // Drops the length bits of the lead byte; the loop appends six bits per following byte. C3 A9
    // gives 3, then 3 * 64 + 0x29 = 0xE9.
    uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // The right bit pattern is not enough: overlong forms (C0 80 for U+0000) and surrogate
      // halves have it too and are refused here.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace config::store
