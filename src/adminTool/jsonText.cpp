/*
 * Parses JSON into a tree that keeps scalars as source text, then prints that tree indented or
 * follows a dotted path through it. Reader is a recursive-descent parser that moves one cursor,
 * pos_, over a view of the text, so the text must outlive it. Boost.JSON is asked only about
 * single tokens, whether a string, number or literal is valid, and its numeric value is thrown
 * away. Both entry points parse the whole document first, so a malformed tail yields nothing even
 * when the wanted member comes earlier.
 */
#include "adminTool/jsonText.hpp"

#include <boost/json.hpp>

#include <cctype>
#include <utility>
#include <vector>

namespace adminTool {

namespace {

struct Member;

// A parsed value that remembers the text of every scalar as written.
struct Node {
  // Scalar is the default, so Value sets the kind only for objects and arrays, whose raw stays
  // empty.
  enum Kind { Scalar, Object, Array } kind = Scalar;
  std::string raw;  // the scalar's text (strings with their quotes and escapes)
  // A vector of a type still incomplete here is allowed; a std::pair of one is not (clang
  // refuses it), hence a struct of its own.
  std::vector<Member> members;
  std::vector<Node> items;
};

struct Member {
  std::string name;  // decoded
  Node value;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // White space may follow the value but nothing else: "{} " is accepted, "{} x" is not.
  std::optional<Node> Document() {
    auto v = Value(0);
    Space();
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bounds the recursion of Value, and with it that of Write over the finished tree, so deep
  // nesting cannot exhaust the stack. The outermost value has depth 0, hence 201 nested arrays
  // pass and 202 do not.
  static constexpr int kMaxDepth = 200;

  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Leading white space is consumed even when c does not follow; the cursor then rests on the
  // character that did.
  bool Eat(char c) {
    Space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The raw text of a string token, quotes included.
  std::optional<std::string> StringToken() {
    Space();
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    size_t start = pos_++;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      // The character after a backslash is stepped over unseen, so the quote in \" does not end
      // the token.
      if (c == '\\') {
        if (pos_ >= s_.size()) return std::nullopt;
        ++pos_;
      } else if (c == '"') {
        std::string raw(s_.substr(start, pos_ - start));
        // Let the full decoder judge the escapes.
        boost::system::error_code ec;
        auto v = boost::json::parse(raw, ec);
        if (ec || !v.is_string()) return std::nullopt;
        return raw;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<Node> Value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    Space();
    if (pos_ >= s_.size()) return std::nullopt;
    Node n;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      n.kind = Node::Object;
      if (Eat('}')) return n;
      do {
        // A name is required after each comma, so {"a":1,} is refused. In an array the same
        // happens through Value, which finds an empty token before the bracket.
        auto name = StringToken();
        if (!name || !Eat(':')) return std::nullopt;
        auto v = Value(depth + 1);
        if (!v) return std::nullopt;
        n.members.push_back(Member{Decode(*name), std::move(*v)});
      } while (Eat(','));
      if (!Eat('}')) return std::nullopt;
      return n;
    }
    if (c == '[') {
      ++pos_;
      n.kind = Node::Array;
      if (Eat(']')) return n;
      do {
        auto v = Value(depth + 1);
        if (!v) return std::nullopt;
        n.items.push_back(std::move(*v));
      } while (Eat(','));
      if (!Eat(']')) return std::nullopt;
      return n;
    }
    if (c == '"') {
      auto raw = StringToken();
      if (!raw) return std::nullopt;
      n.raw = std::move(*raw);
      return n;
    }
    // A number or a literal: checked by the full decoder, kept as written.
    size_t start = pos_;
    // Takes a generous run, such as -1.5e+3 or true, that ends at a comma, bracket or space; the
    // parse below decides whether it is valid JSON.
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '.'))
      ++pos_;
    n.raw = std::string(s_.substr(start, pos_ - start));
    boost::system::error_code ec;
    boost::json::parse(n.raw, ec);
    if (n.raw.empty() || ec) return std::nullopt;
    return n;
  }

 public:
  // Throws unless rawString is a valid JSON string, so pass only text that StringToken has
  // accepted.
  static std::string Decode(const std::string& rawString) {
    return std::string(boost::json::parse(rawString).as_string());
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Appends n without indenting its first line, because the caller has already placed the cursor
// after a name or an indent, and without a final newline.
void Write(const Node& n, int indent, std::string& out) {
  const std::string pad(size_t(indent) * 2, ' ');
  const std::string inner(size_t(indent + 1) * 2, ' ');
  switch (n.kind) {
    case Node::Scalar:
      out += n.raw;
      return;
    case Node::Object:
      if (n.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (size_t i = 0; i < n.members.size(); ++i) {
        out += inner + boost::json::serialize(boost::json::string(n.members[i].name)) + ": ";
        Write(n.members[i].value, indent + 1, out);
        out += i + 1 < n.members.size() ? ",\n" : "\n";
      }
      out += pad + "}";
      return;
    case Node::Array:
      if (n.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < n.items.size(); ++i) {
        out += inner;
        Write(n.items[i], indent + 1, out);
        out += i + 1 < n.items.size() ? ",\n" : "\n";
      }
      out += pad + "]";
      return;
  }
}

}  // namespace

std::optional<std::string> PrettyJSON(std::string_view text) {
  auto doc = Reader(text).Document();
  if (!doc) return std::nullopt;
  std::string out;
  Write(*doc, 0, out);
  out += "\n";
  return out;
}

std::optional<std::string> JSONField(std::string_view text, std::string_view path) {
  auto doc = Reader(text).Document();
  if (!doc || path.empty()) return std::nullopt;
  const Node* at = &*doc;
  // For "Tx.Txhash" the first round takes Tx and leaves Txhash; the second finds no dot and leaves
  // the path empty, which ends the loop. Array elements cannot be addressed, nor can names
  // containing a dot.
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (at->kind != Node::Object) return std::nullopt;
    const Node* next = nullptr;
    for (const auto& [k, v] : at->members)
      if (k == name) next = &v;  // the last of equal names wins, as in most decoders
    if (!next) return std::nullopt;
    at = next;
  }
  if (at->kind == Node::Scalar && !at->raw.empty() && at->raw.front() == '"')
    return Reader::Decode(at->raw);
  std::string out;
  Write(*at, 0, out);
  return out;
}

}  // namespace adminTool
