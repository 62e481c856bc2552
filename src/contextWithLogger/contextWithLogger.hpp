#pragma once
// A logger that travels inside a cancellation context: each HTTP server puts its request logger
// into every request's context, the service puts its own into its background work, and code
// deep down logs through GetLogger(ctx) into the log of whoever started the work.
#include "serviceLogger/serviceLogger.hpp"
#include "util/context.hpp"

#include <memory>
#include <string_view>

namespace contextWithLogger {

// A key type of its own, so that no plain text key "logger" can collide with it.
struct LoggerKeyTy {
  std::string_view text;
  operator std::string_view() const { return text; }
};

inline constexpr LoggerKeyTy loggerKey{"logger"};

// A child of ctx (cancellation and deadline inherited) that carries logger.
util::Context WithLogger(const util::Context& ctx, std::shared_ptr<serviceLogger::Logger> logger);

// The logger carried by ctx, or DefaultLogger() when it carries none under the key. Never null.
std::shared_ptr<serviceLogger::Logger> GetLogger(const util::Context& ctx);

// The fallback: a wrapper over the standard log (standard error) at level 15.
std::shared_ptr<serviceLogger::Logger> DefaultLogger();

}  // namespace contextWithLogger
