/*
 * Carries a shared logger inside a context under loggerKey and reads it back, with one
 * process-wide logger as the fallback.
 */
#include "contextWithLogger/contextWithLogger.hpp"

#include <any>

namespace contextWithLogger {

util::Context WithLogger(const util::Context& ctx, std::shared_ptr<serviceLogger::Logger> logger) {
  return util::WithValue(ctx, util::ContextKey(loggerKey), std::move(logger));
}

std::shared_ptr<serviceLogger::Logger> GetLogger(const util::Context& ctx) {
  std::any v = ctx.Value(util::ContextKey(loggerKey));
  // The cast matches the exact stored type only; a missing value, another type or a stored null
  // pointer all fall through to the default.
  if (auto* p = std::any_cast<std::shared_ptr<serviceLogger::Logger>>(&v); p != nullptr && *p)
    return *p;
  return DefaultLogger();
}

std::shared_ptr<serviceLogger::Logger> DefaultLogger() {
  // Never destroyed: threads may log through it until the process ends.
  static auto* defaultLogger = new std::shared_ptr<serviceLogger::Logger>(
      serviceLogger::NewStdLoggerWraper(serviceLogger::StdLogPtr(), serviceLogger::LogLevelAll));
  return *defaultLogger;
}

}  // namespace contextWithLogger
