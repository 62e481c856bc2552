// A tiny program that starts like the real process: settings first, then a levelled line.
// The tests copy it into a directory of their own and run it there.
#include "config/config.hpp"
#include "serviceLogger/serviceLogger.hpp"

int main() {
  config::Init();
  if (util::Error err = config::LoadConfig())
    serviceLogger::StdLog().Fatal("ERROR:failed to init config", err);
  auto log =
      serviceLogger::NewStdLoggerWraper(serviceLogger::StdLogPtr(), serviceLogger::LogLevelAll);
  log->Info("Starting user service...");
  return 0;
}
