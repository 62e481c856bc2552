/*
 * Builds immutable error nodes and searches them. A node's causes must exist before it does, so
 * the links form no cycle and the recursion in Is ends.
 */
#include "util/error.hpp"

namespace util {

const std::string& Error::Text() const noexcept {
  static const std::string nil = "<nil>";
  return node_ ? node_->text : nil;
}

const std::vector<Error>& Error::Causes() const noexcept {
  static const std::vector<Error> none;
  return node_ ? node_->causes : none;
}

bool Error::Is(const Error& target) const noexcept {
  // With an empty handle on either side the answer is true only if both are empty, so a real error
  // never matches "no error".
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

Error NewError(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), {}}));
}

Error WrapError(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(causes)}));
}

Error JoinErrors(std::vector<Error> members) {
  std::erase_if(members, [](const Error& e) { return !e; });
  // Past this check even a single member gets a new node, which matches it through Is but not
  // through ==.
  if (members.empty()) return {};
  std::string text;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) text += '\n';
    text += members[i].Text();
  }
  return WrapError(std::move(text), std::move(members));
}

}  // namespace util
