#include "contextWithLogger/contextWithLogger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using contextWithLogger::DefaultLogger;
using contextWithLogger::GetLogger;
using contextWithLogger::WithLogger;

namespace depositListener {
void logSomething(const util::Context& ctx) {
  GetLogger(ctx)->Info("hello from", 42);
}
}  // namespace depositListener

TEST(ContextWithLogger, FallsBackToTheDefaultLogger) {
  auto background = util::Context::Background();
  EXPECT_EQ(GetLogger(background), DefaultLogger());
  EXPECT_EQ(DefaultLogger()->Level(), serviceLogger::LogLevelAll);

  // A plain text key "logger" is another key: its value is never taken for the logger.
  std::shared_ptr<serviceLogger::Logger> other =
      serviceLogger::NewStdLoggerWraper(serviceLogger::StdLogPtr(), 0);
  auto plain = util::WithValue(background, util::ContextKey(std::string("logger")), other);
  EXPECT_EQ(GetLogger(plain), DefaultLogger());

  // A value of another kind under the logger key is ignored as well.
  auto wrongKind = util::WithValue(background, util::ContextKey(contextWithLogger::loggerKey),
                                   std::string("not a logger"));
  EXPECT_EQ(GetLogger(wrongKind), DefaultLogger());

  // The default logger writes levelled lines to standard error.
  testing::internal::CaptureStderr();
  depositListener::logSomething(plain);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                         "INFO : depositListener\\.logSomething\\(\\): "
                                         "hello from42\n"));
}

TEST(ContextWithLogger, CarriedLoggerIsInheritedWithCancellation) {
  auto mine = serviceLogger::NewStdLoggerWraper(serviceLogger::StdLogPtr(), 12);
  auto [root, cancel] = util::WithCancel(util::Context::Background());
  auto ctx = WithLogger(root, mine);
  EXPECT_EQ(GetLogger(ctx), mine);
  auto [child, cancelChild] = util::WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_EQ(GetLogger(child), mine);
  // A nearer logger shadows the outer one; the outer context still has its own.
  auto inner = serviceLogger::NewStdLoggerWraper(serviceLogger::StdLogPtr(), 0);
  EXPECT_EQ(GetLogger(WithLogger(child, inner)), inner);
  EXPECT_EQ(GetLogger(ctx), mine);

  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(ctx.Err(), util::ErrCanceled);
  cancelChild();
}
