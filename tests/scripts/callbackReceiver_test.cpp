// The local stack's callback receiver (scripts/callback-receiver.py) accepts exactly the
// callbacks the service signs with the shared key.
#include "service/callback.hpp"
#include "support/cofferProcess.hpp"

#include "support/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>

namespace {

using namespace std::chrono_literals;

// Runs the Python receiver as a child process, posts one correctly signed body and three bad ones
// to it, then checks both the HTTP statuses and the text it printed.
TEST(CallbackReceiver, VerifiesTheServicesSignature) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/coffer-receiver.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string key = "receiver key with spaces & symbols";
  // The newline is not part of the key that signs below, so the 200 case also needs the script to
  // leave it out.
  std::ofstream(dir / "key") << key << "\n";
  const uint16_t port = testsupport::FreeListenPort();
  const std::string out = (dir / "out").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Both output streams go to one file, which the parent reads for the startup failure message
    // and the final checks.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    const std::string script = std::string(COFFER_SOURCE_DIR) + "/scripts/callback-receiver.py";
    const std::string portText = std::to_string(port), keyPath = (dir / "key").string();
    ::execl("/usr/bin/python3", "python3", "-u", script.c_str(), portText.c_str(), keyPath.c_str(),
            nullptr);
    ::_exit(127);
  }
  bool up = false;
  // Up to 100 tries with 100 ms pauses give the child about ten seconds to start listening.
  for (int i = 0; i < 100 && !up; ++i) {
    up = nettest::RawConn(port).Connected();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << testsupport::ReadWhole(out);

  // The account mixes a space, a non-ASCII letter and form separators, so both sides must encode
  // it alike for the signatures to match.
  const db::Deposition row{.FromAddress = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC",
                           .UserAccount = "alice ü/+&=",
                           .TokenType = "USDT",
                           .Value = "25000000",
                           .Txhash = "0x" + std::string(64, 'a'),
                           .ContractAddress = "0x5FbDB2315678afecb367f032d93F642f64180aa3"};
  const std::string signedBody = service::CallbackBody(row, key);
  auto tampered = boost::json::parse(signedBody).as_object();
  // Only the amount changes, from 25000000 to 25000001; the old signature stays in the body and no
  // longer fits.
  tampered["amount"] = "25000001";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"signed by the service", signedBody, 200},
      {"amount changed", boost::json::serialize(tampered), 400},
      {"signed with another key", service::CallbackBody(row, key + "x"), 400},
      {"not JSON", "amount=1", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nettest::Do(port, "POST", "/callback", c.body).status, c.status);
  }
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  // Read after waitpid, when the child has exited and can write nothing more.
  const std::string printed = testsupport::ReadWhole(out);
  EXPECT_THAT(printed, ::testing::HasSubstr("callback VERIFIED: 25000000 USDT from " +
                                            row.FromAddress + " for user alice ü/+&="));
  EXPECT_THAT(printed, ::testing::HasSubstr("BAD SIGNATURE"));
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr(key)));
  std::filesystem::remove_all(dir);
}

}  // namespace
