#pragma once
// Errors are values. An Error is a cheap handle to an immutable node; the empty handle means
// "no error". A package declares its error values once and callers compare them by identity
// (Is), never by text. Joined and wrapping errors keep their members for that test. A returned
// Error is nodiscard: one that truly changes nothing is let go with (void) and the reason.
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util {

class [[nodiscard]] Error {
 public:
  Error() = default;

  explicit operator bool() const noexcept { return node_ != nullptr; }
  // The error's text; "<nil>" for no error, as the system prints an absent error.
  const std::string& Text() const noexcept;
  // True when this error is target, or joins or wraps it at any depth.
  bool Is(const Error& target) const noexcept;
  // Members of a joined error, or the wrapped causes of a wrapping error.
  const std::vector<Error>& Causes() const noexcept;

  // Identity: two handles are equal when they point at the same node.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error NewError(std::string text);
  friend Error WrapError(std::string text, std::vector<Error> causes);
};

// A new distinct error value with a fixed text.
Error NewError(std::string text);
// An error with the given text that matches Is() for each non-empty cause.
Error WrapError(std::string text, std::vector<Error> causes);
inline Error WrapError(std::string text, Error cause) {
  return WrapError(std::move(text), std::vector<Error>{std::move(cause)});
}

// Joined error: members' texts one per line; Is() matches any member. Empty members are
// dropped; joining nothing (or only empty errors) gives no error.
Error JoinErrors(std::vector<Error> members);
template <class... E>
requires(std::is_convertible_v<E, Error>&&...) Error Join(const E&... members) {
  return JoinErrors(std::vector<Error>{Error(members)...});
}

namespace detail {
template <class T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace detail

// Formats like fmt::format; every Error argument prints as its text and is kept as a wrapped
// cause, so Errorf("read fail:{}", err).Is(err) holds (the "%w" of the system's formats).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return WrapError(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
