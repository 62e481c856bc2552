/*
 * Checks the logger by writing through it into in-memory files and reading the bytes back. A
 * LineLogger puts a date header on a text and sends it to a set of descriptors; the levelled
 * logger made by NewStdLoggerWraper sits on top and adds the level and the caller's short name.
 * The tests follow that path upward: line shape and joining rules first, then escaping, level
 * filtering, caller names and writers on several threads. Small types and functions defined here
 * supply values to format and callers to be named. Most comparisons drop the header, because its
 * time changes from run to run.
 */
#include "serviceLogger/serviceLogger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

using serviceLogger::LineLogger;
using serviceLogger::NewStdLoggerWraper;
using serviceLogger::ShortFuncName;
using testing::HasSubstr;

namespace {

// An in-memory file that a LineLogger can write to and the test can read back.
class MemFile {
 public:
  // The descriptor belongs to this object and is closed with it, so a logger given fd() must not
  // write after the MemFile is gone.
  MemFile() : fd_(memfd_create("log", 0)) {}
  ~MemFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string Read() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    // The writers use this same descriptor and leave its position at the end, where a plain read
    // would find nothing. pread takes its own offset and leaves that position alone, so a test can
    // read between two writes. Both end of file (0) and an error (-1) end the loop.
    for (;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // Lines without their "YYYY/MM/DD HH:MM:SS " header.
  std::vector<std::string> Bodies() const {
    // The header is 10 characters of date, a space, 8 of time and a space, 20 in all. Each line
    // must have one: substr throws on a line shorter than 20 and would cut real text from a longer
    // line without a header.
    std::vector<std::string> out;
    std::istringstream in(Read());
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }

 private:
  int fd_;
};

// Counts how often it is formatted, to show that disabled levels format nothing.
struct Counted {
  // One counter serves every Counted value in the process, so a test must reset it before it
  // counts.
  static inline std::atomic<int> formatted{0};
};

}  // namespace

// The base class supplies parse(), so "{}" works for Counted as it does for a string; only
// format() is replaced, to count the call.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// Functions with the shapes the program has, to see the names they print under.
namespace depositListener {
class Listener {
 public:
  explicit Listener(serviceLogger::Logger& log) : log_(log) {}
  void listenServe() {
    log_.Info("serving");
    // A lambda's compiler name carries extra "::<lambda()>" parts after the enclosing function.
    // Two levels of nesting check that all of them are dropped and listenServe is still the name
    // printed.
    auto inner = [this] {
      log_.Warnf("from lambda {}", 1);
      auto innermost = [this] { log_.Error("nested"); };
      innermost();
    };
    inner();
  }
  // For a template the compiler's name also ends in a part such as "[with T = int]", which must
  // not show in the line.
  template <class T>
  void typed(T v) const {
    log_.Debugf("typed {}", v);
  }

 private:
  serviceLogger::Logger& log_;
};
namespace detailed::deep {
// Of several nested namespaces only the innermost is printed: deep.helper, not
// depositListener.deep.helper.
void helper(serviceLogger::Logger& log) {
  log.Info("deep");
}
}  // namespace detailed::deep
}  // namespace depositListener

// A function outside any namespace is printed under "main", as main.freeFunction.
void freeFunction(serviceLogger::Logger& log) {
  log.Info("free");
}

TEST(LineLogger, LineHasLocalDateTimeHeaderAndOneNewline) {
  MemFile f;
  LineLogger l({f.fd()});
  std::time_t before = std::time(nullptr);
  l.Output("hello world");
  l.Output("already ended\n");
  l.Output("");
  std::time_t after = std::time(nullptr);

  std::string out = f.Read();
  // regex_match must cover the whole output, so a second newline after "already ended\n" would
  // fail, as would a missing line for the empty text.
  std::regex shape(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) hello world\n)"
                   R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ended\n)"
                   R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, shape)) << out;
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(b);
  };
  // The clock may pass to the next second while the lines are written, so the stamp may equal the
  // time taken before or the one taken after.
  EXPECT_TRUE(m[1] == stamp(before) || m[1] == stamp(after)) << m[1];
}

TEST(LineLogger, WritesEveryDestinationInOrder) {
  MemFile file, out;
  LineLogger l({file.fd(), out.fd()});
  l.Output("one");
  l.Println("two", 2);
  EXPECT_EQ(file.Bodies(), (std::vector<std::string>{"one", "two 2"}));
  // This compares the raw bytes, headers included: both destinations must get the same stamp for a
  // line.
  EXPECT_EQ(out.Read(), file.Read());
}

TEST(LineLogger, JoiningRules) {
  MemFile f;
  LineLogger l({f.fd()});
  util::Error err = util::NewError("boom");
  l.Println("ERROR:failed to init config", err);  // the fatal form: one space
  l.Println("Read config file at ", "/opt");      // Println always adds a space
  l.Print("failed:", err);                        // a text next to a value: no space
  // A space goes between two neighbours only when neither is a text: 1 and 2 get one, "x" touches
  // 2 and 3, then 3, true and false are spaced again, giving "1 2x3 true false".
  l.Print(1, 2, "x", 3, true, false);
  l.Printf("{}-{}", "a", 7);
  EXPECT_EQ(f.Bodies(), (std::vector<std::string>{"ERROR:failed to init config boom",
                                                  "Read config file at  /opt", "failed:boom",
                                                  "1 2x3 true false", "a-7"}));
}

// Text from outside (a node's answer, a user id, a peer's error text) cannot forge a line:
// control bytes in values are escaped, while the lines of a joined error stay lines.
namespace {
struct Deposit {
  std::string uid;
};
}  // namespace
template <>
struct fmt::formatter<Deposit> : fmt::formatter<std::string_view> {
  // The uid goes in raw. The escaping the test expects must therefore be done by the logger on the
  // formatted result, not by each type's formatter.
  auto format(const Deposit& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("{UID:" + d.uid + "}", ctx);
  }
};

TEST(LineLogger, ControlBytesInValuesAreEscaped) {
  // The zero byte is added as a char because a string built from a literal would stop at it.
  const std::string hostile = std::string("a\nFAKE LINE\rb\x1b[31mc") + '\0' + "d\x7f";
  // Newline and carriage return become \n and \r; the other control bytes become \x and two hex
  // digits, 0x7f among them.
  const std::string shown = "a\\nFAKE LINE\\rb\\x1b[31mc\\x00d\\x7f";
  const util::Error member = util::NewError("node says: " + hostile);
  // The joined text has a real newline between its members and one inside the second member. The
  // first must stay a line break and the second must be escaped, so the logger has to treat the
  // members one by one.
  const util::Error joined = util::Join(util::NewError("failed to estimate gas"), member);
  MemFile f;
  LineLogger l({f.fd()});
  // This logger has its own LineLogger on the same descriptor, so plain and levelled lines collect
  // in one file in the order of the calls.
  auto log = NewStdLoggerWraper(std::make_shared<LineLogger>(std::vector<int>{f.fd()}), 15);

  struct Case {
    std::string name;
    std::function<void()> write;
    std::vector<std::string> want;  // line bodies, levelled ones without the caller's name
  };
  const std::vector<Case> cases = {
      {"Println text", [&] { l.Println("INFO: user", hostile); }, {"INFO: user " + shown}},
      {"Print error", [&] { l.Print("failed:", member); }, {"failed:node says: " + shown}},
      {"Printf record",
       [&] { l.Printf("event {}", Deposit{hostile}); },
       {"event {UID:" + shown + "}"}},
      {"joined error keeps its lines",
       [&] { l.Println("ERROR:", joined); },
       {"ERROR: failed to estimate gas", "node says: " + shown}},
      {"levelled text", [&] { log->Info("uid ", hostile); }, {"INFO : uid " + shown}},
      {"levelled format",
       [&] { log->Errorf("failed: {}", joined); },
       {"ERROR: failed: failed to estimate gas", "node says: " + shown}},
      {"levelled first value", [&] { log->Warn(hostile); }, {"WARN : " + shown}},
      {"numbers stay numbers", [&] { log->Infof("{} of {}", 3, 4.5); }, {"INFO : 3 of 4.5"}},
  };
  // Lines without the date header; a joined error's later members have none.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(f.Read());
    // Bodies() would not do here: it cuts 20 characters from each line, and the later lines of a
    // joined error have no header to cut.
    static const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    for (std::string line; std::getline(in, line);)
      out.push_back(std::regex_replace(line, header, ""));
    return out;
  };
  // The file grows from case to case, so each case looks only at the lines after the first `seen`.
  // The exact count is what catches a forged line: an unescaped newline in the text would add one.
  size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.write();
    auto bodies = lines();
    ASSERT_EQ(bodies.size(), seen + tc.want.size());
    for (size_t k = 0; k < tc.want.size(); ++k) {
      // Only the first line of a levelled entry names its caller. "INFO : main.TestBody(): uid"
      // keeps its first 7 characters and continues after "(): ", which gives "INFO : uid". A plain
      // "INFO: user" has its colon one place earlier and is left alone.
      std::string body = bodies[seen + k];
      // "LEVEL: pkg.func(): message" -> "LEVEL: message"
      if (auto at = body.find("(): "); at != std::string::npos && k == 0 && body[5] == ':')
        body = body.substr(0, 7) + body.substr(at + 4);
      EXPECT_EQ(body, tc.want[k]);
    }
    seen = bodies.size();
  }
}

TEST(LineLogger, FatalPrintsAndExitsWithStatusOne) {
  // Fatal ends the process, so gtest runs it in a child and matches the child's exit status and
  // its stderr. The digits are spelled [0-9] because POSIX expressions have no \d.
  EXPECT_EXIT(serviceLogger::StdLog().Fatal("ERROR:failed to init config",
                                            util::NewError("no config file")),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR:failed to init config "
              "no config "
              "file\n$");
}

TEST(StdLoggerWrapper, LevelsFilterAndErrorAlwaysWrites) {
  struct Case {
    serviceLogger::LogLevel level;
    std::vector<std::string> want;
  };
  // The level is a set of bits, not a threshold: 1 is debug, 2 info, 4 warn and 8 error. So 12
  // lets warn and error through, and 1 lets debug through without info or warn. Error is written
  // even at 0, where its bit is not set.
  const Case cases[] = {
      {15, {"DEBUG", "DEBUG", "INFO ", "INFO ", "WARN ", "WARN ", "ERROR", "ERROR"}},
      {14, {"INFO ", "INFO ", "WARN ", "WARN ", "ERROR", "ERROR"}},
      {12, {"WARN ", "WARN ", "ERROR", "ERROR"}},
      {8, {"ERROR", "ERROR"}},
      {0, {"ERROR", "ERROR"}},
      {1, {"DEBUG", "DEBUG", "ERROR", "ERROR"}},
  };
  for (const auto& c : cases) {
    MemFile f;
    auto log = NewStdLoggerWraper(std::make_shared<LineLogger>(std::vector<int>{f.fd()}), c.level);
    EXPECT_EQ(log->Level(), c.level);
    // The counter is shared by all cases and would otherwise carry over the previous level's
    // calls.
    Counted::formatted = 0;
    log->Debug("d", Counted{});
    log->Debugf("d {}", Counted{});
    log->Info("i", Counted{});
    log->Infof("i {}", Counted{});
    log->Warn("w", Counted{});
    log->Warnf("w {}", Counted{});
    log->Error("e", Counted{});
    log->Errorf("e {}", Counted{});
    std::vector<std::string> prefixes;
    // Level names are padded to five characters, hence "INFO " and "WARN " with a space.
    for (const auto& body : f.Bodies()) prefixes.push_back(body.substr(0, 5));
    EXPECT_EQ(prefixes, c.want) << "level " << c.level;
    // Disabled calls never reach the formatter.
    EXPECT_EQ(Counted::formatted.load(), static_cast<int>(c.want.size())) << "level " << c.level;
  }
}

TEST(StdLoggerWrapper, LineShapeAndCallerNames) {
  MemFile f;
  auto log = NewStdLoggerWraper(std::make_shared<LineLogger>(std::vector<int>{f.fd()}),
                                serviceLogger::LogLevelAll);
  depositListener::Listener listener(*log);
  listener.listenServe();
  listener.typed(42);
  depositListener::detailed::deep::helper(*log);
  freeFunction(*log);
  util::Error err = util::NewError("connection refused");
  // The joining rule of Print holds for levelled calls too: no space next to a text, one between
  // an error and a number.
  log->Info("failed:", err);
  log->Error(err, "while dialing");
  log->Warn(err, 7);
  log->Info("n", 1, 2, "m");
  log->Infof("query result: {} {}", "x", 3.5);
  // A format string known only at run time skips fmt's compile-time check and must still be
  // accepted, with the caller's name found as usual.
  log->Infof(fmt::runtime("at run time {}"), 1);

  auto lines = f.Bodies();
  // listenServe writes three lines, the next three calls one each, and this body six. Stopping on
  // a wrong count keeps the indexes below in range.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "INFO : depositListener.listenServe(): serving");
  EXPECT_EQ(lines[1], "WARN : depositListener.listenServe(): from lambda 1");
  EXPECT_EQ(lines[2], "ERROR: depositListener.listenServe(): nested");
  EXPECT_EQ(lines[3], "DEBUG: depositListener.typed(): typed 42");
  EXPECT_EQ(lines[4], "INFO : deep.helper(): deep");
  EXPECT_EQ(lines[5], "INFO : main.freeFunction(): free");
  // This test body is a method of a generated class outside any namespace.
  EXPECT_EQ(lines[6], "INFO : main.TestBody(): failed:connection refused");
  EXPECT_EQ(lines[7], "ERROR: main.TestBody(): connection refusedwhile dialing");
  EXPECT_EQ(lines[8], "WARN : main.TestBody(): connection refused 7");
  EXPECT_EQ(lines[9], "INFO : main.TestBody(): n1 2m");
  EXPECT_EQ(lines[10], "INFO : main.TestBody(): query result: x 3.5");
  EXPECT_EQ(lines[11], "INFO : main.TestBody(): at run time 1");
}

TEST(ShortFuncName, ReducesCompilerNames) {
  // Only the string is there to judge by. The return type goes, and so does everything from the
  // outermost function's parameter list on, so "main()::Local::m()" is main.main. What remains is
  // the innermost namespace and the function: Listener, DBManager and Box<T> are dropped as
  // classes, and here such names start with a capital while the namespaces kept do not. The harder
  // entries have parentheses or "::" where a simple search would stop too early: decltype (t.x),
  // operator(), and a "[with F = main()::<lambda()>]" suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"int main()", "main.main"},
      {"main()::<lambda()>", "main.main"},
      {"void main()::Local::m()", "main.main"},
      {"void freeFn()", "main.freeFn"},
      {"void depositListener::Listener::listenServe(util::Context)", "depositListener.listenServe"},
      {"depositListener::Listener::listenServe(util::Context)::<lambda()>",
       "depositListener.listenServe"},
      {"depositListener::Listener::listenServe(util::Context)::<lambda()>::<lambda(int)>",
       "depositListener.listenServe"},
      {"std::vector<std::__cxx11::basic_string<char> > db::DBManager::GetContracts(const "
       "util::Context&) const &",
       "db.GetContracts"},
      {"static T depositListener::Listener::tm(T) [with T = int]", "depositListener.tm"},
      {"void depositListener::Box<T>::put(std::function<void(int)>) [with T = int]",
       "depositListener.put"},
      {"const char* depositListener::inner::deep::f()", "deep.f"},
      {"void depositListener::{anonymous}::anon()", "depositListener.anon"},
      {"depositListener::Listener::Listener()", "depositListener.Listener"},
      {"depositListener::Listener::~Listener()", "depositListener.~Listener"},
      {"bool depositListener::Listener::operator<(const depositListener::Listener&) const",
       "depositListener.operator<"},
      {"void ethClientWithRateLimit::Client::operator()(int)", "ethClientWithRateLimit.operator()"},
      {"util::Result<std::map<std::__cxx11::basic_string<char>, int> > "
       "onChainOperator::bankingOperator::BankingOperator::Balance(util::Context, const "
       "std::array<unsigned char, 20>&)",
       "bankingOperator.Balance"},
      {"async::Task<int> async::Func(F) [with F = main()::<lambda()>]", "async.Func"},
      {"decltype (t.x) depositListener::field(T) [with T = int]", "depositListener.field"},
      {"decltype(t.x) main::field(T) [with T = int]", "main.field"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortFuncName(in), want) << in;
}

TEST(StdLoggerWrapper, ConcurrentLinesNeverInterleave) {
  MemFile f;
  // Both levelled loggers and the third thread share this one LineLogger, so keeping lines whole
  // across them is its job.
  auto line = std::make_shared<LineLogger>(std::vector<int>{f.fd()});
  auto a = NewStdLoggerWraper(line, 15);
  auto b = NewStdLoggerWraper(line, 15);
  // Long lines make an overlap likely to show if one line were written in several pieces.
  const std::string longA(20000, 'a'), longB(20000, 'b');
  constexpr int kLines = 50;
  std::thread ta([&] {
    for (int i = 0; i < kLines; ++i) a->Info(longA);
  });
  std::thread tb([&] {
    for (int i = 0; i < kLines; ++i) b->Warnf("{}", longB);
  });
  std::thread tc([&] {
    for (int i = 0; i < kLines; ++i) line->Println(longA, longB);
  });
  // The threads hold references to locals of this body, and the file is complete only when all
  // three have ended.
  ta.join();
  tb.join();
  tc.join();
  int na = 0, nb = 0, nc = 0;
  for (const auto& body : f.Bodies()) {
    // The whole body is compared, so a single foreign byte inside a line counts as torn.
    if (body == "INFO : main.TestBody(): " + longA) {
      ++na;
    } else if (body == "WARN : main.TestBody(): " + longB) {
      ++nb;
    } else if (body == longA + " " + longB) {
      ++nc;
    } else {
      // Only the size is printed; the text could be tens of thousands of characters.
      ADD_FAILURE() << "torn line of " << body.size() << " bytes";
    }
  }
  // Whole lines are not enough: the counts show that none was lost or written twice.
  EXPECT_EQ(na, kLines);
  EXPECT_EQ(nb, kLines);
  EXPECT_EQ(nc, kLines);
}
