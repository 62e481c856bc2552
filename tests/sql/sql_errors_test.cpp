// How server and client errors are classified: what is refused for its data, what may pass when
// the transaction runs again, what ends the connection (and moves a list of addresses on); and
// how an address list is read. No server needed.
#include "sql/cluster.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ErrorClass, CodesAsTheyAreMarked) {
  struct Case {
    unsigned code;
    bool refused, conflict, breaks;
  };
  const Case cases[] = {
      // A deadlock, or a Galera certification failure at commit: the transaction was undone.
      {1213, false, true, false},
      // A Galera node outside the primary component: undone, and another node may serve.
      {1047, false, true, true},
      // Undoes the statement only: running the whole transaction again would repeat the rest.
      {1205, false, false, false},
      {1062, true, false, false},
      {1406, true, false, false},
      {2013 /* lost connection */, false, false, true},
      {2003 /* cannot connect */, false, false, true},
      {1053, false, false, true},
      {1146, false, false, false},
      // A packet larger than the server's or the client's max_allowed_packet: the same
      // statement is too large again.
      {1153, true, false, false},
      {2020, true, false, true},
  };
  for (const auto& c : cases) {
    const util::Error err = sql::ErrorOf(c.code, "HY000", "message");
    EXPECT_EQ(err.Is(sql::ErrRefusedData), c.refused) << c.code;
    EXPECT_EQ(err.Is(sql::ErrConflict), c.conflict) << c.code;
    EXPECT_EQ(sql::BreaksConnection(c.code), c.breaks) << c.code;
    // The text stays the server's.
    EXPECT_EQ(err.Text(), "Error " + std::to_string(c.code) + " (HY000): message") << c.code;
  }
}

TEST(ErrorClass, ALostConnectionIsTooLargeOnlyNearTheLimit) {
  struct Case {
    unsigned code;
    size_t bytes, maxPacket;
    bool tooLarge;
  };
  const Case cases[] = {
      // The server's or the client's "packet too large", whatever the size.
      {1153, 10, 65536, true},
      {2020, 10, 65536, true},
      // The connection lost under a statement at the limit, or beyond it.
      {2013, 65536, 65536, true},
      {2006, 65530, 65536, true},
      {2013, 70000, 65536, true},
      // An outage under a small statement, or with the limit not known.
      {2013, 1000, 65536, false},
      {2006, 1000, 65536, false},
      {2013, 65536, 0, false},
      // Other refusals keep their own reading.
      {1062, 70000, 65536, false},
      {1205, 70000, 65536, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sql::FailedForSize(c.code, c.bytes, c.maxPacket), c.tooLarge)
        << c.code << " " << c.bytes << "/" << c.maxPacket;
  EXPECT_TRUE(sql::ErrorOf(1153, "08S01", "Got a packet bigger than 'max_allowed_packet' bytes")
                  .Is(sql::ErrTooLarge));
  EXPECT_FALSE(sql::ErrorOf(2013, "HY000", "Lost connection").Is(sql::ErrTooLarge));
}

TEST(StatementBytes, CountsEveryValue) {
  const std::string big(70000, 'x');
  const sql::Value small[] = {int64_t{1}, std::string_view("ab"), nullptr};
  const sql::Value large[] = {int64_t{1}, std::string_view(big), nullptr};
  const size_t base = sql::StatementBytes("SELECT ?,?,?", small);
  EXPECT_LT(base, 64u);
  EXPECT_EQ(sql::StatementBytes("SELECT ?,?,?", large), base - 2 + big.size() + 3);
  // A long text with no value is the prepare packet's size.
  EXPECT_EQ(sql::StatementBytes(big, {}), big.size() + 1);
}

TEST(Addresses, ListsAndSingleAddresses) {
  struct Case {
    std::string network, address;
    std::vector<std::string> want;  // empty: an error
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:3306", {"127.0.0.1:3306"}},
      {"tcp", "", {""}},  // the local default, as before
      {"tcp", "a:1,b:2, c:3 ", {"a:1", "b:2", "c:3"}},
      {"tcp", "[::1]:3306,[::1]:3307", {"[::1]:3306", "[::1]:3307"}},
      {"unix", "/run/a,b.sock", {"/run/a,b.sock"}},  // a socket path is one path
      {"tcp", "a:1,", {}},
      {"tcp", "a:1,,b:2", {}},
      {"tcp", ",a:1", {}},
  };
  for (const auto& c : cases) {
    auto got = sql::Addresses({.network = c.network, .address = c.address});
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.address;
      continue;
    }
    ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.address;
  }
}

TEST(Addresses, AnEmptyEntryIsRefusedAtOpen) {
  auto pool = sql::Pool::Open({.network = "tcp", .address = "127.0.0.1:1,,127.0.0.1:2"});
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().Text().find("empty entry"), std::string::npos) << pool.error().Text();
}

}  // namespace
