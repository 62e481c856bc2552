#include "util/file.hpp"
#include "util/clock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A pipe takes at most its buffer at once: a text longer than that goes out in several short
// writes, and all of it arrives.
TEST(WriteAll, FinishesShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int pipeSize = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  std::string text(static_cast<size_t>(pipeSize) * 3 + 17, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  EXPECT_EQ(util::WriteAll(fds[1], text), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);
}

TEST(WriteAll, ReportsTheFailingWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_EQ(util::WriteAll(fds[1], "x"), EBADF);
  EXPECT_EQ(util::WriteAll(fds[0], ""), 0);  // nothing to write: no call at all
  ::close(fds[0]);
}

TEST(LocalTimestamp, WritesTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  const auto t = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{23} +
                 std::chrono::minutes{30} + std::chrono::milliseconds{999};
  EXPECT_EQ(util::LocalTimestamp(t, "%Y/%m/%d %H:%M:%S"), "2024/03/06 01:30:00");
  EXPECT_EQ(util::LocalTime(t).tm_gmtoff, 2 * 3600);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
