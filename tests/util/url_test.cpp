/*
 * Checks how URL text and host:port text are cut into parts. Two tables drive the tests: a row
 * holds an input and the pieces expected from it, and a loop runs the splitter and compares them
 * field by field. Odd input is not reported as an error here; it still yields parts, and the rows
 * fix which ones. An optional column keeps a part that is absent apart from one that is present
 * but empty.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Opt = std::optional<std::string>;

TEST(SplitURL, FindsEachPart) {
  struct Case {
    std::string url;
    std::string scheme;
    bool authority;
    Opt userinfo;
    std::string host;
    std::string afterHost;
    std::string path;
    Opt query, fragment;
    std::string target;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8545", "ws", true, {}, "127.0.0.1", ":8545", "", {}, {}, "/"},
      {"WSS://Node.Example/v3/key?x=1#top",
       "wss",
       true,
       {},
       "Node.Example",
       "",
       "/v3/key",
       "x=1",
       "top",
       "/v3/key?x=1"},
      {"ws://user:pw@host:1/p", "ws", true, "user:pw", "host", ":1", "/p", {}, {}, "/p"},
      {"ws://a@b@host", "ws", true, "a@b", "host", "", "", {}, {}, "/"},  // the last '@' ends it
      {"ws://[::1]:8545/", "ws", true, {}, "::1", ":8545", "/", {}, {}, "/"},
      {"ws://host?q", "ws", true, {}, "host", "", "", "q", {}, "/?q"},
      {"ws://host/a?", "ws", true, {}, "host", "", "/a", "", {}, "/a?"},
      {"ws://host:", "ws", true, {}, "host", ":", "", {}, {}, "/"},
      {"ws://", "ws", true, {}, "", "", "", {}, {}, "/"},
      {"wss:///path", "wss", true, {}, "", "", "/path", {}, {}, "/path"},
      {"http://h/x@y", "http", true, {}, "h", "", "/x@y", {}, {}, "/x@y"},  // '@' in the path
      {"localhost:8545", "localhost", false, {}, "", "", "8545", {}, {}, "8545"},
      {"127.0.0.1:8545", "", false, {}, "", "", "127.0.0.1:8545", {}, {}, "127.0.0.1:8545"},
      {":8545", "", false, {}, "", "", ":8545", {}, {}, ":8545"},
      {"//host:80/x", "", true, {}, "host", ":80", "/x", {}, {}, "/x"},
      {"/just/a/path", "", false, {}, "", "", "/just/a/path", {}, {}, "/just/a/path"},
      {"a+b.c-d://h", "a+b.c-d", true, {}, "h", "", "", {}, {}, "/"},
      {"1ws://h", "", false, {}, "", "", "1ws://h", {}, {}, "1ws://h"},  // a scheme starts with a
                                                                         // letter
      {"", "", false, {}, "", "", "", {}, {}, "/"},
  };
  for (const auto& c : cases) {
    // All rows share the checks below, so the trace is what tells which input failed.
    SCOPED_TRACE(c.url);
    const util::URL u = util::SplitURL(c.url);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.hasAuthority, c.authority);
    EXPECT_EQ(u.userinfo, c.userinfo);
    EXPECT_EQ(u.hostPort.host, c.host);
    EXPECT_EQ(u.hostPort.afterHost, c.afterHost);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.Target(), c.target);
  }
}

// Port() needs afterHost to begin with ':' and returns what follows it: "host:" has an empty port,
// while "[::1]x" leaves "x" and has none. An unclosed bracket gives an empty host with both flags
// set.
TEST(SplitHostPort, HostsPortsAndBrackets) {
  struct Case {
    std::string text;
    std::string host;
    bool bracketed, unclosed;
    std::string afterHost;
    Opt port;
  };
  const Case cases[] = {
      {"127.0.0.1:3306", "127.0.0.1", false, false, ":3306", "3306"},
      {"db.example", "db.example", false, false, "", {}},
      {":8080", "", false, false, ":8080", "8080"},
      {"host:", "host", false, false, ":", ""},
      {"::1:80", "::1", false, false, ":80", "80"},  // without brackets the last ':' splits
      {"[::1]:3306", "::1", true, false, ":3306", "3306"},
      {"[::1]", "::1", true, false, "", {}},
      {"[]:80", "", true, false, ":80", "80"},
      {"[::1]x", "::1", true, false, "x", {}},
      {"[::1", "", true, true, "", {}},
      {"", "", false, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const util::HostPort hp = util::SplitHostPort(c.text);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.bracketed, c.bracketed);
    EXPECT_EQ(hp.unclosed, c.unclosed);
    EXPECT_EQ(hp.afterHost, c.afterHost);
    const auto port = hp.Port();
    // Copying into Opt gives both sides one type and keeps "no port" distinct from an empty port.
    EXPECT_EQ(port ? Opt(std::string(*port)) : Opt(), c.port);
  }
}

}  // namespace
