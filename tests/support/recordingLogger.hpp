#pragma once
// A logger that records every line, and a context that carries one: the suites read what the
// code under test logged through contextWithLogger::GetLogger(ctx).
#include "contextWithLogger/contextWithLogger.hpp"
#include "serviceLogger/serviceLogger.hpp"
#include "util/context.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// Records "<LEVEL>: <message>" lines.
class RecordingLogger : public serviceLogger::Logger {
 public:
  serviceLogger::LogLevel Level() const override { return serviceLogger::LogLevelAll; }
  void Output(std::string_view prefix, const std::source_location&,
              std::string_view message) override {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(prefix) + ": " + std::string(message));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  bool Has(std::string_view line) const {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.starts_with(prefix)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A child of parent that carries a fresh RecordingLogger, and that logger.
inline std::pair<util::Context, std::shared_ptr<RecordingLogger>> LoggedContext(
    const util::Context& parent = util::Context::Background()) {
  auto log = std::make_shared<RecordingLogger>();
  return {contextWithLogger::WithLogger(parent, log), log};
}

}  // namespace testsupport
