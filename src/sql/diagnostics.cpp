#include "sql/diagnostics.hpp"

#include "util/clock.hpp"

#include <fmt/chrono.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace sql {

namespace {

std::string Stamp() {
  return util::LocalTimestamp(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
}

// Server messages quote the offending value ("Duplicate entry '...' for key 'x'", "Incorrect
// string value: '...'"). Quoted names of keys, columns and the like stay; every other quoted
// part is blanked, so a bound value never reaches the output.
std::string Scrub(std::string_view text) {
  // Client-side messages ("Error 2xxx") describe the connection and never carry a value.
  if (text.starts_with("Error 2") && text.size() > 10 && text[10] == ' ') return std::string(text);
  static constexpr std::string_view kNames[] = {"key",      "column", "table",
                                                "database", "user",   "index"};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('\'', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view before = text.substr(i, open - i);
    out.append(before);
    std::string_view head = text.substr(0, open);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    size_t wordStart = head.find_last_of(" (");
    std::string_view word = head.substr(wordStart == std::string_view::npos ? 0 : wordStart + 1);
    bool keep = false;
    for (auto n : kNames) keep = keep || word == n;
    if (keep)
      out.append(text.substr(open, close - open + 1));
    else
      out.append("'?'");
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace

void Report(std::string_view statement, std::chrono::steady_clock::duration elapsed,
            const util::Error& err) {
  if (!err && elapsed < kSlowThreshold) return;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string line;
  if (err) {
    line =
        fmt::format("{} ERROR sql: {} [{:.3f}ms] {}\n", Stamp(), Scrub(err.Text()), ms, statement);
  } else {
    line = fmt::format("{} WARN  sql: slow statement >= {}ms [{:.3f}ms] {}\n", Stamp(),
                       kSlowThreshold.count(), ms, statement);
  }
  // One write per line so lines from several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace sql
