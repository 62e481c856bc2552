/*
 * Turns messages into timestamped log lines and writes them to a set of file descriptors.
 * StdLoggerWrapper cuts the caller's full signature down to a short name, puts it with the prefix
 * before the message and passes the line to a LineLogger. The LineLogger adds the local time and
 * writes under its mutex, so threads can share it. The name is found by scanning the signature for
 * its parameter list and then splitting the qualified name before it.
 */
#include "serviceLogger/serviceLogger.hpp"

#include "util/clock.hpp"
#include "util/file.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace serviceLogger {

namespace {

// Index of the first '(' that opens a parameter list, outside any brackets; npos if none.
// Operator names ("operator<", "operator()", "operator new") are stepped over whole.
struct HeadScan {
  size_t paren = std::string_view::npos;
  // For "void ns::f(int)" nameStart is 5 and paren is 10, which leaves "ns::f" between them.
  size_t nameStart = 0;  // just after the last space at depth 0 before paren
};

// The cast is needed because isalnum is undefined for a negative char.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Matches the whole word only: "operators" and "my_operator" do not count.
bool OperatorAt(std::string_view s, size_t i) {
  return s.substr(i, 8) == "operator" && (i == 0 || !IsIdentChar(s[i - 1])) &&
         (i + 8 >= s.size() || !IsIdentChar(s[i + 8]));
}

// "decltype (expr) ns::f()": the brackets after decltype belong to the return type.
bool PrecededByDecltype(std::string_view s, size_t paren) {
  std::string_view before = s.substr(0, paren);
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  return before.ends_with("decltype") &&
         (before.size() == 8 || !IsIdentChar(before[before.size() - 9]));
}

// Walks the text once, counting open brackets, so that spaces and parentheses inside template
// arguments or a decltype are passed over.
HeadScan ScanHead(std::string_view s) {
  HeadScan h;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Tested before the switch, or the '<' of "operator<" would count as an opening bracket and
    // the space in "operator bool" would move nameStart.
    if (depth == 0 && OperatorAt(s, i)) {
      // operator() has its own brackets; every other operator name runs up to its '('.
      size_t j = i + 8;
      // In "operator()(int)" this skips the first pair, so the search stops at the second '('.
      if (s.substr(j, 2) == "()") j += 2;
      while (j < s.size() && s[j] != '(') ++j;
      h.paren = j < s.size() ? j : std::string_view::npos;
      return h;
    }
    switch (c) {
      case '<':
      case '[':
        ++depth;
        break;
      case '>':
      case ']':
        // The check keeps a stray closer, such as the '>' of "->", from taking depth below zero.
        if (depth > 0) --depth;
        break;
      case '(':
        if (depth == 0 && !PrecededByDecltype(s, i)) {
          h.paren = i;
          return h;
        }
        ++depth;
        break;
      case ')':
        if (depth > 0) --depth;
        break;
      case ' ':
        if (depth == 0) h.nameStart = i + 1;
        break;
      default:
        break;
    }
  }
  return h;
}

// Splits "a::b<T>::c" at the "::" outside template brackets; template arguments are dropped.
std::vector<std::string_view> SplitQualified(std::string_view q) {
  // Ends with at least one part, even for empty text, so the caller may use back().
  std::vector<std::string_view> parts;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    if (depth == 0 && OperatorAt(q, i)) break;  // an operator name is the last component
    char c = q[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (depth == 0 && c == ':' && i + 1 < q.size() && q[i + 1] == ':') {
      parts.push_back(q.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(q.substr(start));
  // The last part keeps its template arguments, since it may be an operator name whose '<' belongs
  // to it; ShortFuncName trims it.
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    auto lt = parts[k].find('<');
    if (lt != std::string_view::npos) parts[k] = parts[k].substr(0, lt);
  }
  return parts;
}

}  // namespace

// Gives "package.name": "void service::Service::Run(int)" becomes "service.Run". The package is
// the nearest enclosing part that starts with a lower-case letter, so class names such as Service
// are passed over; without one it is "main".
std::string ShortFuncName(std::string_view full) {
  HeadScan h = ScanHead(full);
  std::string_view head = full.substr(0, h.paren);
  std::string_view qualified = head.substr(std::min(h.nameStart, head.size()));
  while (!qualified.empty() && (qualified.front() == '*' || qualified.front() == '&'))
    qualified.remove_prefix(1);
  auto parts = SplitQualified(qualified);
  std::string_view name = parts.back();
  if (!name.starts_with("operator")) {
    auto lt = name.find('<');
    // A name that begins with '<' is kept whole, as cutting there would leave nothing.
    if (lt != std::string_view::npos && lt > 0) name = name.substr(0, lt);
  }
  std::string_view package = "main";
  // Testing before the decrement starts at the part before the name and stops after index 0
  // without the unsigned k wrapping.
  for (size_t k = parts.size() - 1; k-- > 0;) {
    std::string_view p = parts[k];
    if (p.empty() || p.front() == '{') continue;  // {anonymous}
    if (std::islower(static_cast<unsigned char>(p.front()))) {
      package = p;
      break;
    }
  }
  std::string out;
  out.reserve(package.size() + 1 + name.size());
  out.append(package).push_back('.');
  out.append(name);
  return out;
}

namespace detail {

// Causes "a" and "b" with the text "a\nb" count as joined and are formatted one by one,
// recursively. If the error adds words of its own, its whole text is escaped as one.
std::string ErrorText(const util::Error& e) {
  const auto& causes = e.Causes();
  if (causes.size() > 1 || (causes.size() == 1 && causes[0].Text() == e.Text())) {
    // A joined error is its members' texts one per line: keep those lines, escape within.
    std::string joined;
    for (size_t i = 0; i < causes.size(); ++i) {
      if (i) joined.push_back('\n');
      joined += causes[i].Text();
    }
    if (joined == e.Text()) {
      std::string out;
      for (size_t i = 0; i < causes.size(); ++i) {
        if (i) out.push_back('\n');
        out += ErrorText(causes[i]);
      }
      return out;
    }
  }
  return util::EscapeControl(e.Text());
}

}  // namespace detail

LineLogger::LineLogger(std::vector<int> fds) : fds_(std::move(fds)) {}

// Ends the line with a newline only if the text has none. The time is taken before the lock, so
// lines of two threads may appear slightly out of time order.
void LineLogger::Output(std::string_view text) {
  // Go's log header: local date and time, second resolution.
  std::string line = util::LocalTimestamp(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');

  // Held across all destinations, so lines do not mix and each destination gets them in the same
  // order.
  std::lock_guard lock(mu_);
  for (int fd : fds_) {
    // Nowhere to report a failing log destination; the next one is still tried.
    util::WriteAll(fd, line);
  }
}

// Ends the process with status 1 without running destructors or atexit handlers.
void LineLogger::Exit() {
  std::_Exit(1);
}

std::shared_ptr<LineLogger> StdLogPtr() {
  // Allocated and never deleted, so logging still works while other static objects are being
  // destroyed at exit.
  static auto* std_log = new std::shared_ptr<LineLogger>(
      std::make_shared<LineLogger>(std::vector<int>{STDERR_FILENO}));
  return *std_log;
}

LineLogger& StdLog() {
  static LineLogger* std_log = StdLogPtr().get();
  return *std_log;
}

// With the prefix "INFO" the line reads "INFO: service.Run(): message".
void StdLoggerWrapper::Output(std::string_view prefix, const std::source_location& caller,
                              std::string_view message) {
  std::string name = ShortFuncName(caller.function_name());
  std::string line;
  line.reserve(prefix.size() + 2 + name.size() + 4 + message.size());
  line.append(prefix).append(": ").append(name).append("(): ").append(message);
  logger_->Output(line);
}

std::shared_ptr<StdLoggerWrapper> NewStdLoggerWraper(std::shared_ptr<LineLogger> stdLogger,
                                                     LogLevel lvl) {
  return std::make_shared<StdLoggerWrapper>(std::move(stdLogger), lvl);
}

// The caller owns the returned descriptor. O_APPEND puts each write at the file's current end, and
// mode 0600 applies only when the file is created.
util::Result<int> OpenLogFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::Errorf("open {}: {}", name, std::strerror(errno)));
  return fd;
}

// The time follows what directly, so the caller supplies any space between them.
std::string Banner(std::string_view what, std::string_view mode) {
  return fmt::format("----------------{}{} with mode:{}----------------\n", what, RFC3339Now(),
                     mode);
}

std::string RFC3339Now() {
  const std::tm tm = util::LocalTime(std::chrono::system_clock::now());
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing so that the minutes are not negative: an offset of
  // -12600 seconds gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace serviceLogger
