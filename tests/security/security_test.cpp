// One-time admin keys: format, proof, single use, lifetime, the limit on live keys.
#include "security/security.hpp"

#include <gtest/gtest.h>
#include "support/md5.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using security::SecurityModule;

// An MD5 that is not the one under test.
using testsupport::IndependentMD5;

std::string ToUpper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kCallbackKey = "shared-callback-key";

// A non-empty key (the empty text is a refusal, so the caller asks again).
// Only for modules whose limit leaves room for a few more entries.
std::string NextKey(SecurityModule& m) {
  for (int i = 0; i < 10; ++i) {
    auto k = m.GenerateKey();
    if (!k.empty()) return k;
  }
  ADD_FAILURE() << "no key in ten draws";
  return "none";
}

// A key of one letter is drawn again one time in 52: its proof, once seen, would pass again.
TEST(SecurityModule, KeysAreLettersOfFixedLengthNeverIssuedTwiceWhileLive) {
  SecurityModule m(kCallbackKey, 100000, 60s);
  std::set<std::string> issued;
  for (int i = 0; i < 2000; ++i) {
    auto k = m.GenerateKey();
    ASSERT_EQ(k.size(), 32u) << k;
    for (char c : k) ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << k;
    ASSERT_TRUE(issued.insert(k).second) << "issued twice: " << k;
  }
  EXPECT_EQ(security::Proof("abc", "xyz"), IndependentMD5("abcxyz"));
  EXPECT_EQ(security::Proof("", ""), "d41d8cd98f00b204e9800998ecf8427e");
}

// A draw that repeats a live text (used or not) is drawn again, so a used key is never re-armed;
// once the text has expired it may be issued anew.
TEST(SecurityModule, ALiveKeyTextIsDrawnAgain) {
  std::vector<std::string> draws;
  size_t next = 0;
  auto draw = [&] { return next < draws.size() ? draws[next++] : std::string("fresh"); };
  SecurityModule m(kCallbackKey, 100, 300ms, draw);
  draws = {"first", "first", "", "second"};
  EXPECT_EQ(m.GenerateKey(), "first");
  ASSERT_TRUE(m.SecurityProcess("first", security::Proof("first", kCallbackKey)));
  EXPECT_EQ(m.GenerateKey(), "second");  // the used "first" and the empty draw passed over
  EXPECT_FALSE(m.SecurityProcess("first", security::Proof("first", kCallbackKey)));

  // A source that keeps repeating a live text issues nothing rather than the same key.
  draws = std::vector<std::string>(20, "second");
  next = 0;
  EXPECT_EQ(m.GenerateKey(), "");
  EXPECT_EQ(m.Entries(), 2u);

  std::this_thread::sleep_for(400ms);
  draws = {"first"};
  next = 0;
  EXPECT_EQ(m.GenerateKey(), "first");
  EXPECT_TRUE(m.SecurityProcess("first", security::Proof("first", kCallbackKey)));
}

TEST(SecurityModule, EachKeyPassesOnceWithItsExactProof) {
  SecurityModule m(kCallbackKey, 100, 60s);
  const std::string key = NextKey(m);
  const std::string proof = IndependentMD5(key + kCallbackKey);
  struct Case {
    const char* name;
    std::string key, value;
  };
  const Case refused[] = {
      {"upper-case proof", key, ToUpper(proof)},
      {"proof of another callback key", key, IndependentMD5(key + "other")},
      {"truncated proof", key, proof.substr(0, 31)},
      {"empty proof", key, ""},
      {"empty key", "", IndependentMD5(kCallbackKey)},
      {"unknown key", key + "x", IndependentMD5(key + "x" + kCallbackKey)},
  };
  for (const auto& c : refused) EXPECT_FALSE(m.SecurityProcess(c.key, c.value)) << c.name;
  // The refusals did not use the key up.
  EXPECT_TRUE(m.SecurityProcess(key, proof));
  EXPECT_FALSE(m.SecurityProcess(key, proof));
}

TEST(SecurityModule, KeysExpireUsedOrNot) {
  SecurityModule m(kCallbackKey, 100, 300ms);
  const std::string unused = NextKey(m);
  const std::string used = NextKey(m);
  ASSERT_TRUE(m.SecurityProcess(used, security::Proof(used, kCallbackKey)));
  // A used key still counts until it expires.
  EXPECT_GE(m.Entries(), 2u);
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(m.SecurityProcess(unused, security::Proof(unused, kCallbackKey)));
  EXPECT_EQ(m.Entries(), 0u);
}

TEST(SecurityModule, AtMostConcurrencyPlusOneLiveEntries) {
  for (int64_t limit : {0, 3}) {
    SecurityModule m(kCallbackKey, limit, 300ms);
    // Entries are counted whether used or not.
    for (int64_t i = 0; i <= limit; ++i) m.GenerateKey();
    const size_t live = m.Entries();
    EXPECT_LE(live, static_cast<size_t>(limit + 1));
    if (live == static_cast<size_t>(limit + 1)) {
      EXPECT_EQ(m.GenerateKey(), "") << limit;
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(m.Entries(), 0u);
    m.GenerateKey();  // issued again once the others expired
    EXPECT_EQ(m.Entries(), 1u) << limit;
  }
}

TEST(SecurityModule, OfManyConcurrentUsesOfOneKeyExactlyOnePasses) {
  SecurityModule m(kCallbackKey, 100, 60s);
  const std::string key = NextKey(m);
  const std::string proof = security::Proof(key, kCallbackKey);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (m.SecurityProcess(key, proof)) ++passed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(SecurityModule, RandomIndexIsUniformEnough) {
  std::vector<int> hits(7);
  for (int i = 0; i < 7000; ++i) ++hits[security::RandomIndex(7)];
  for (int h : hits) EXPECT_GT(h, 700);
  EXPECT_EQ(security::RandomIndex(1), 0u);
}

}  // namespace
