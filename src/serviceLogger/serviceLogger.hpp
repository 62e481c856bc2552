#pragma once
// Levelled logging. A LineLogger writes whole lines ("YYYY/MM/DD HH:MM:SS text\n", local time)
// to one or more file descriptors; a Logger filters by level bits and prefixes each message with
// its level and the short name of the function that logged it:
//
//   2024/03/05 09:30:00 INFO : main.main(): Starting user service...
//
// The caller is captured with std::source_location at the call site (a default argument of the
// first parameter), so no stack walking is needed and inlining cannot change the name. The
// level test comes before any formatting: a disabled Debug/Info/Warn call costs one bit test.
//
// Values may come from outside (request paths, node answers, user ids, peers' error texts), so
// every value is written with its control bytes escaped (util::EscapeControl): no value can
// start a line of its own. Formats and the line breaks between the members of a joined error
// are the program's own and stay as they are.
#include "util/error.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace serviceLogger {

// Level bits. Error output is written whatever the bits are; LogLevelError is never tested.
using LogLevel = int;
inline constexpr LogLevel LogLevelNone = 0;
inline constexpr LogLevel LogLevelDebug = 1;
inline constexpr LogLevel LogLevelInfo = 2;
inline constexpr LogLevel LogLevelWarn = 4;
inline constexpr LogLevel LogLevelError = 8;
inline constexpr LogLevel LogLevelWarnError = 12;
inline constexpr LogLevel LogLevelNormal = 14;
inline constexpr LogLevel LogLevelAll = 15;

// The short name of a function as g++ reports it in std::source_location::function_name():
// the last namespace of its qualified name, a dot and the function's own name. Types are told
// apart from namespaces by the house naming rule (types upper camel case, namespaces lower
// camel case), and a method's type is dropped:
//   "void depositListener::Listener::listenServe(util::Context)"  -> "depositListener.listenServe"
//   "...::listenServe(util::Context)::<lambda()>"                  -> "depositListener.listenServe"
//   "int main()", "void main::run()", "void helper()"              -> "main.main", "main.run",
//                                                                     "main.helper"
// A lambda (or a local class) prints under the function that encloses it; anonymous namespaces
// and template arguments are dropped; a function outside any namespace counts as package main.
std::string ShortFuncName(std::string_view functionName);

namespace detail {

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

// An error's text for a log line: a joined error keeps one member per line, and each member's
// own text is escaped.
std::string ErrorText(const util::Error& e);

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out += util::EscapeControl(std::string_view(v));
  } else if constexpr (std::is_same_v<T, util::Error>) {
    out += ErrorText(v);
  } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    out += util::EscapeControl(fmt::format("{}", v));
  }
}

// A format argument as it may be written: numbers as they are, everything else as its
// escaped text.
template <class T>
auto Safe(const T& v) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
    return v;
  } else {
    std::string out;
    AppendValue(out, v);
    return out;
  }
}

template <class... A>
std::string SafeFormat(fmt::string_view format, const A&... args) {
  auto safe = std::make_tuple(Safe(args)...);
  return std::apply(
      [&](const auto&... a) { return fmt::vformat(format, fmt::make_format_args(a...)); }, safe);
}

// Go's Sprint: a space between two neighbours only when neither of them is a text.
template <class... V>
std::string JoinValues(const V&... values) {
  std::string out;
  [[maybe_unused]] bool prevText = true;
  [[maybe_unused]] bool first = true;
  auto one = [&]<class T>(const T& v) {
    constexpr bool text = kIsText<T>;
    if (!first && !prevText && !text) out.push_back(' ');
    AppendValue(out, v);
    prevText = text;
    first = false;
  };
  (one(values), ...);
  return out;
}

// Go's Sprintln without the newline: every two neighbours separated by one space.
template <class... V>
std::string SpaceValues(const V&... values) {
  std::string out;
  [[maybe_unused]] bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out.push_back(' ');
    AppendValue(out, v);
    first = false;
  };
  (one(values), ...);
  return out;
}

}  // namespace detail

// A plain line logger. Each line is written with one write(2) per destination, in the order the
// descriptors were given (a log file first, then standard output), all under one lock, so lines
// of concurrent callers never interleave. The descriptors are not owned (log files stay open
// for the life of the process).
class LineLogger {
 public:
  explicit LineLogger(std::vector<int> fds);
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  // Writes the date-and-time header, text, and a newline unless text already ends with one.
  // text is written as it is: pass only the program's own text here.
  void Output(std::string_view text);

  // Values joined like the levelled logger (a space only between two non-text neighbours).
  template <class... V>
  void Print(const V&... values) {
    Output(detail::JoinValues(values...));
  }
  // Values separated by one space each.
  template <class... V>
  void Println(const V&... values) {
    Output(detail::SpaceValues(values...));
  }
  template <class... A>
  void Printf(fmt::format_string<A...> format, A&&... args) {
    Output(detail::SafeFormat(fmt::string_view(format), args...));
  }
  // Println, then ends the process with exit status 1 (no destructors, no shutdown steps).
  template <class... V>
  [[noreturn]] void Fatal(const V&... values) {
    Println(values...);
    Exit();
  }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> format, A&&... args) {
    Printf(format, std::forward<A>(args)...);
    Exit();
  }

 private:
  [[noreturn]] static void Exit();
  std::mutex mu_;
  std::vector<int> fds_;
};

// The process's standard log: a line logger on standard error. Never destroyed, so threads may
// log through it until the process ends.
LineLogger& StdLog();

// The local time in RFC 3339 form with seconds and the zone offset (Z for UTC), as the log
// files' start and stop banners write it.
std::string RFC3339Now();
// Opens a log file for appending, creating it with permission 0600.
util::Result<int> OpenLogFile(const std::string& name);
// The line that marks a start ("StartAt:") or a stop ("Stop At:") in a log file, with the
// time (RFC3339Now) and the serving mode.
std::string Banner(std::string_view what, std::string_view mode);
std::shared_ptr<LineLogger> StdLogPtr();

// A value captured together with the place of the call that passed it.
template <class T>
struct WithLocation {
  T value;
  std::source_location loc;

  template <class S>
  requires std::is_constructible_v<T, const S&> WithLocation(
      const S& s, std::source_location l = std::source_location::current())
      : value(s), loc(l) {}
};

// A format string captured together with the place of the call; checked at compile time.
template <class... A>
struct FormatWithLocation {
  fmt::format_string<A...> value;
  std::source_location loc;

  template <class S>
  consteval FormatWithLocation(const S& s, std::source_location l = std::source_location::current())
      : value(s), loc(l) {}
  // A format known only at run time (fmt::runtime(text)); a bad one throws fmt::format_error.
  FormatWithLocation(decltype(fmt::runtime(std::string_view{})) s,
                     std::source_location l = std::source_location::current())
      : value(s), loc(l) {}
};

// The first value of Debug/Info/Warn/Error: a text, or an error (printed as its text but not
// counted as a text when values are joined).
class FirstValue {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> FirstValue(const S& s)
      : text_(util::EscapeControl(std::string_view(s))), isText_(true) {}
  FirstValue(const util::Error& e) : text_(detail::ErrorText(e)), isText_(false) {}

  std::string_view Text() const { return text_; }
  bool IsText() const { return isText_; }

 private:
  std::string text_;
  bool isText_;
};

// The interface every layer logs through. Implementations provide Level() and Output(); the
// front ends are templates so formatting happens only after the level test.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual LogLevel Level() const = 0;
  // Writes one levelled line. prefix is the five-character level, caller the call site of the
  // level operation, message the rendered text.
  virtual void Output(std::string_view prefix, const std::source_location& caller,
                      std::string_view message) = 0;

  template <class... R>
  void Debug(WithLocation<FirstValue> first, const R&... rest) {
    if (Level() & LogLevelDebug) Output("DEBUG", first.loc, Join(first.value, rest...));
  }
  template <class... R>
  void Info(WithLocation<FirstValue> first, const R&... rest) {
    if (Level() & LogLevelInfo) Output("INFO ", first.loc, Join(first.value, rest...));
  }
  template <class... R>
  void Warn(WithLocation<FirstValue> first, const R&... rest) {
    if (Level() & LogLevelWarn) Output("WARN ", first.loc, Join(first.value, rest...));
  }
  template <class... R>
  void Error(WithLocation<FirstValue> first, const R&... rest) {
    Output("ERROR", first.loc, Join(first.value, rest...));
  }

  template <class... A>
  void Debugf(FormatWithLocation<std::type_identity_t<A>...> format, A&&... args) {
    if (Level() & LogLevelDebug)
      Output("DEBUG", format.loc, detail::SafeFormat(fmt::string_view(format.value), args...));
  }
  template <class... A>
  void Infof(FormatWithLocation<std::type_identity_t<A>...> format, A&&... args) {
    if (Level() & LogLevelInfo)
      Output("INFO ", format.loc, detail::SafeFormat(fmt::string_view(format.value), args...));
  }
  template <class... A>
  void Warnf(FormatWithLocation<std::type_identity_t<A>...> format, A&&... args) {
    if (Level() & LogLevelWarn)
      Output("WARN ", format.loc, detail::SafeFormat(fmt::string_view(format.value), args...));
  }
  template <class... A>
  void Errorf(FormatWithLocation<std::type_identity_t<A>...> format, A&&... args) {
    Output("ERROR", format.loc, detail::SafeFormat(fmt::string_view(format.value), args...));
  }

 private:
  template <class... R>
  static std::string Join(const FirstValue& first, const R&... rest) {
    std::string out(first.Text());
    if constexpr (sizeof...(R) > 0) {
      std::string tail = detail::JoinValues(rest...);
      constexpr bool restStartsWithText =
          detail::kIsText<std::tuple_element_t<0, std::tuple<R...>>>;
      if (!first.IsText() && !restStartsWithText) out.push_back(' ');
      out += tail;
    }
    return out;
  }
};

// The one Logger implementation: a level filter over a shared plain line logger.
class StdLoggerWrapper : public Logger {
 public:
  StdLoggerWrapper(std::shared_ptr<LineLogger> logger, LogLevel lvl)
      : logger_(std::move(logger)), logLvl_(lvl) {}

  LogLevel Level() const override { return logLvl_; }
  // "<prefix>: <short name>(): <message>" through the line logger.
  void Output(std::string_view prefix, const std::source_location& caller,
              std::string_view message) override;

 private:
  std::shared_ptr<LineLogger> logger_;
  LogLevel logLvl_;
};

std::shared_ptr<StdLoggerWrapper> NewStdLoggerWraper(std::shared_ptr<LineLogger> stdLogger,
                                                     LogLevel lvl);

}  // namespace serviceLogger
