// The contract operator base: error values, address settings, validation order and the JSON and
// text forms of the result records. The endpoint operators here are built over a chain client
// without a connection: the base never talks to a node.
#include "onChainOperator/onChainOperator.hpp"

#include "wallet/memoryWallet/memoryWallet.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/anvil.hpp"

namespace {

namespace oco = onChainOperator;
namespace ecl = ethClientWithRateLimit;

// The mixed-case checksum form of the address. The other valid spellings in these tests denote the
// same 20 bytes and must decode to this text.
constexpr std::string_view kChecksummed = "0x5FbDB2315678afecb367f032d93F642f64180aa3";

std::shared_ptr<const wallet::Wallet> DevWallet() {
  return wallet::memoryWallet::NewMemoryWallet(testsupport::kDevAddresses[0],
                                               testsupport::kDevKeys[0])
      .value();
}

// Each flag leaves out one part, so that a test can reach the validation error for exactly that
// part. With both set, the endpoint passes the base's checks.
std::shared_ptr<ethOperator::Operator> Endpoint(bool withClient = true, bool withWallet = true) {
  std::shared_ptr<ecl::Client> client;
  if (withClient)
    client = ecl::New(std::make_shared<ecl::ChainClient>(nullptr), std::nullopt).value();
  auto cfg = ethOperator::DefaultConfig();
  // The operator is constructed directly and not through Connect, so this address is never
  // dialled.
  cfg.WithURL("ws://127.0.0.1:1");
  return std::make_shared<ethOperator::Operator>(nullptr, client, cfg,
                                                 withWallet ? DevWallet() : nullptr);
}

// Accepts any text, valid or not, because the settings are checked later by oco::New. The object
// is shared so that a test can still change it after the base was built.
std::shared_ptr<oco::Config> Cfg(std::string address) {
  auto c = std::make_shared<oco::Config>();
  c->WithContractAddress(std::move(address));
  return c;
}

TEST(Errors, TextsAndIdentities) {
  EXPECT_EQ(oco::ErrContractAddressInvalid.Text(), "contract address invalid");
  EXPECT_EQ(oco::ErrEthClientNotSet.Text(), "eth client not set");
  EXPECT_EQ(oco::ErrContractInitializationFailed.Text(), "contract initialization failed");
  EXPECT_EQ(oco::ErrContractDeployFailed.Text(), "contract deploy failed");
  EXPECT_EQ(oco::ErrPackTxDataFailed.Text(), "pack tx data failed");
  EXPECT_EQ(oco::ErrQueryFailed.Text(), "query failed");
  EXPECT_EQ(oco::ErrEventLogNotFound.Text(), "event log not found");
  EXPECT_EQ(oco::ErrContractViewFuncFailed.Text(), "query failed\ncontract view func failed");
  // The match works in one direction only. The view function error contains the query error, so it
  // counts as one, but a plain query error does not count as a view function error.
  EXPECT_TRUE(oco::ErrContractViewFuncFailed.Is(oco::ErrQueryFailed));
  EXPECT_FALSE(oco::ErrQueryFailed.Is(oco::ErrContractViewFuncFailed));
  // The aliases are the endpoint operator's values, not look-alikes.
  EXPECT_EQ(oco::ErrInvalidArguments, ethOperator::ErrInvalidArguments);
  EXPECT_EQ(oco::ErrInvalidAddress, ethOperator::ErrInvalidAddress);
  EXPECT_EQ(oco::ErrInvalidHash, ethOperator::ErrInvalidHash);
  EXPECT_EQ(oco::ErrInvalidAddress.Text(), "invalid address");
}

TEST(Config, ValidateAndDecode) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(kChecksummed), true},
      {"0x5fbdb2315678afecb367f032d93f642f64180aa3", true},
      {"0X5FBDB2315678AFECB367F032D93F642F64180AA3", true},
      {"5fbdb2315678afecb367f032d93f642f64180aa3", true},
      {"0x5fbdb2315678afecb367f032d93f642f64180aa", false},    // 39 digits
      {"0x5fbdb2315678afecb367f032d93f642f64180aa30", false},  // 41 digits
      {"0x5fbdb2315678afecb367f032d93f642f64180aaz", false},
      {"", false},
      {"0x", false},
  };
  for (const auto& c : cases) {
    // The setter stores the text exactly as given and reports nothing, so a bad address stays
    // unnoticed until Validate is called.
    auto cfg = oco::DefaultConfig().WithContractAddress(c.text);
    EXPECT_EQ(cfg.ContractAddressText(), c.text);
    if (c.valid) {
      EXPECT_FALSE(cfg.Validate()) << c.text;
      // Prefix and letter case don't matter for decoding: each valid spelling gives the same
      // checksummed text.
      EXPECT_EQ(cfg.ContractAddress().Hex(), kChecksummed);
    } else {
      EXPECT_EQ(cfg.Validate(), oco::ErrContractAddressInvalid) << c.text;
    }
  }
  // A null configuration is cloned as the default one, with no address set.
  EXPECT_EQ(oco::CloneConfig(nullptr).ContractAddressText(), "");
  auto original = oco::DefaultConfig().WithContractAddress("abc");
  // The clone is independent: changing the original to "def" afterwards leaves "abc" in the copy.
  // Neither text is an address, so cloning does not validate.
  auto copy = oco::CloneConfig(&original);
  original.WithContractAddress("def");
  EXPECT_EQ(copy.ContractAddressText(), "abc");
}

TEST(ConfigDeathTest, DecodingAnUnvalidatedBadAddressIsFatal) {
  auto cfg = oco::DefaultConfig().WithContractAddress("0x1234");
  // ContractAddress() ends the process on a bad text and returns no error, so callers must call
  // Validate first. EXPECT_DEATH runs the statement in a child process and looks for the message
  // in its error output.
  EXPECT_DEATH((void)cfg.ContractAddress(), "contract address invalid");
}

TEST(BaseOperator, NewAcceptsEveryAddressForm) {
  auto ec = Endpoint();
  for (const std::string& text :
       {std::string(kChecksummed), std::string("0x5fbdb2315678afecb367f032d93f642f64180aa3"),
        std::string("0X5FBDB2315678AFECB367F032D93F642F64180AA3"),
        std::string("5FBDB2315678AFECB367F032D93F642F64180AA3")}) {
    auto cfg = Cfg(text);
    auto base = oco::New(ec, cfg);
    ASSERT_TRUE(base.has_value()) << text << ": " << base.error().Text();
    EXPECT_EQ((*base)->EthOperator(), ec);
    EXPECT_EQ((*base)->Config().ContractAddressText(), text);
    EXPECT_EQ((*base)->Config().ContractAddress().Hex(), kChecksummed);
    // The base holds the caller's object itself.
    cfg->WithContractAddress("changed");
    EXPECT_EQ((*base)->Config().ContractAddressText(), "changed");
  }
}

// Most cases have two faults at once, and the error that comes back shows which check runs first:
// a missing endpoint wins over the settings, and an endpoint without client or wallet wins over a
// bad address.
TEST(BaseOperator, ValidationOrder) {
  const std::string bad = "0x5fbdb2315678afecb367f032d93f642f64180aa";  // 39 digits
  struct Case {
    const char* name;
    std::shared_ptr<ethOperator::Operator> ec;
    std::shared_ptr<oco::Config> cfg;
    util::Error want;
  } cases[] = {
      {"no endpoint, bad address", nullptr, Cfg(bad), oco::ErrEthClientNotSet},
      {"no endpoint, no settings", nullptr, nullptr, oco::ErrEthClientNotSet},
      {"endpoint without client", Endpoint(false, true), Cfg(bad), ethOperator::ErrClientNotReady},
      {"endpoint without wallet", Endpoint(true, false), Cfg(bad),
       ethOperator::ErrOperatingWalletNotSet},
      {"39 digits", Endpoint(), Cfg(bad), oco::ErrContractAddressInvalid},
      {"no settings", Endpoint(), nullptr, oco::ErrContractAddressInvalid},
  };
  for (const auto& c : cases) {
    auto base = oco::New(c.ec, c.cfg);
    ASSERT_FALSE(base.has_value()) << c.name;
    EXPECT_TRUE(base.error().Is(c.want)) << c.name << ": " << base.error().Text();
  }
  auto base = oco::New(nullptr, Cfg(bad));
  EXPECT_EQ(base.error().Text(), "eth client not set");
  // The base's own errors come back bare, without an outer error or further detail in the text.
  EXPECT_EQ(oco::New(Endpoint(), Cfg(bad)).error().Text(), "contract address invalid");
  // An absent configuration reads as the default one.
  EXPECT_EQ(oco::BaseOperator(nullptr, nullptr).Config().ContractAddressText(), "");
}

TEST(BaseTransactionRes, JsonForms) {
  const std::string hash = "0x" + std::string(63, '0') + "7";
  struct Case {
    oco::BaseTransactionRes res;
    std::string json;
  } cases[] = {
      {{util::NewError("transfer failed"), hash, std::nullopt},
       R"({"Err":{},"TxHash":")" + hash + R"(","GasFee":null})"},
      {{util::Error(), hash, eth::BigInt(21000)},
       R"({"Err":null,"TxHash":")" + hash + R"(","GasFee":21000})"},
      {{util::Error(), "", eth::BigInt("123456789012345678901234567890")},
       R"({"Err":null,"TxHash":"","GasFee":123456789012345678901234567890})"},
  };
  for (const auto& c : cases) {
    // An error is written as {} without its text, an absent fee as null, and a fee in full however
    // many digits it has.
    EXPECT_EQ(oco::ToJsonText(c.res), c.json);
    // Within the range of a JSON number, the Boost.JSON value serialises identically.
    if (!c.res.GasFee || *c.res.GasFee < eth::BigInt("18446744073709551615")) {
      // The limit is 2^64 - 1. The fee of 21000 and the absent one take this path, while the
      // 30-digit fee skips it and is checked only through ToJsonText.
      EXPECT_EQ(boost::json::serialize(boost::json::value_from(c.res)), c.json);
    }
  }
  // An embedding record writes the members at its own level.
  boost::json::object o;
  o["Before"] = 1;
  // The new members follow those already in the object, so "Before" stays first and no nested
  // object appears.
  oco::AppendJson(o, {util::Error(), hash, eth::BigInt(5)});
  EXPECT_EQ(boost::json::serialize(o),
            R"({"Before":1,"Err":null,"TxHash":")" + hash + R"(","GasFee":5})");
}

TEST(BaseTransactionRes, FromSenderOutcomeAndText) {
  transactionSender::TransactResult r;
  r.Err = util::NewError("transaction failed");
  // Byte 31 is the last one and is printed last, so the text is 62 zeros followed by "ab".
  r.Hash.bytes[31] = 0xab;
  r.GasFee = eth::BigInt(42);
  auto res = oco::FromTransactResult(r);
  // The error is passed on as the same value, so it can still be compared and matched after the
  // conversion.
  EXPECT_EQ(res.Err, r.Err);
  EXPECT_EQ(res.TxHash, "0x" + std::string(62, '0') + "ab");
  EXPECT_EQ(res.GasFee, eth::BigInt(42));
  EXPECT_EQ(fmt::format("{}", res),
            "{Err:transaction failed TxHash:0x" + std::string(62, '0') + "ab GasFee:42}");
  // In the text form a missing error and a missing fee both read <nil>, while an unset hash leaves
  // nothing after its colon.
  EXPECT_EQ(fmt::format("{}", oco::BaseTransactionRes{}), "{Err:<nil> TxHash: GasFee:<nil>}");
  EXPECT_EQ(fmt::format("{}", oco::BaseCallRes{oco::ErrQueryFailed}), "{Err:query failed}");
}

}  // namespace
