// Fuzz target for the decoders that take outside input: RLP, signed legacy and fee-market
// transactions, and chain records in node JSON answers. The first byte picks the decoder; the rest
// is the input. Besides "no crash, no UB", decoding must be canonical: whatever decodes re-encodes
// to the same bytes.
#include "eth/records.hpp"
#include "eth/rlp.hpp"
#include "eth/transaction.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Aborting turns a broken rule into a crash that the fuzzer reports; the text on stderr says which
// rule it was.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Whatever decodes re-encodes to the input, and its hash and sender can be asked for.
template <typename Decoded>
void CheckTransaction(const Decoded& tx, eth::ByteView input) {
  // A rejected input is a normal outcome, so there is nothing to compare.
  if (!tx) return;
  auto again = tx->Encode();
  // The sizes are compared first because this form of std::equal takes no end for the second range
  // and could read past the input. The size test also catches a decoder that ignores trailing
  // bytes.
  Require(again.size() == input.size() && std::equal(again.begin(), again.end(), input.begin()),
          "transaction re-encoding");
  (void)tx->Sender();
  (void)tx->TxHash();
}

// One parsed value goes to every decoder whatever its shape, so a log object also reaches
// DecodeBlock and the scalar readers, which must refuse it without crashing.
void FuzzJson(std::string_view text) {
  auto v = eth::ParseJson(text);
  if (!v) return;
  (void)eth::DecodeLog(*v);
  (void)eth::DecodeLogs(*v);
  (void)eth::DecodeReceipt(*v);
  (void)eth::DecodeHeader(*v);
  (void)eth::DecodeBlock(*v);
  if (auto t = eth::DecodeTransaction(*v)) {
    // The flag and the optional block number must agree in both directions: pending exactly when
    // there is no number.
    Require(t->IsPending() == !t->blockNumber.has_value(), "pending flag");
  }
  (void)eth::QuantityFromJson(*v);
  (void)eth::Uint64FromJson(*v);
  if (auto d = eth::DataFromJson(*v)) {
    // Accepted data must account for every character of the JSON string: "0x00ff" is two bytes and
    // encodes back to 6 characters, while a reader that padded "0x123" would give 6 against 5.
    // Only lengths are compared, so letter case plays no part.
    Require(eth::HexEncode0x(*d).size() == v->as_string().size(), "data length");
  }
  (void)eth::AddressFromJson(*v);
  (void)eth::HashFromJson(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a selector byte, size - 1 would wrap around to a huge length.
  if (size == 0) return 0;
  eth::ByteView input(data + 1, size - 1);
  // The remainder gives every byte value a decoder; 0x07, for example, lands in the default
  // branch.
  switch (data[0] % 4) {
    case 0: {
      auto item = eth::RlpDecode(input);
      if (item) {
        // This catches lenient decoding: if the bytes 81 05 were accepted as the single byte 05,
        // they would encode back as just 05, one byte instead of two.
        auto again = eth::RlpEncode(*item);
        Require(
            again.size() == input.size() && std::equal(again.begin(), again.end(), input.begin()),
            "rlp re-encoding");
        for (const auto& member : item->list) (void)eth::RlpToUint(member);
      }
      break;
    }
    case 1: {
      // Both readers see every input; a wire form is at most one of the two.
      auto legacy = eth::DecodeSignedLegacyTx(input);
      auto dynamicFee = eth::DecodeSignedDynamicFeeTx(input);
      Require(!(legacy && dynamicFee), "one input, two transaction forms");
      CheckTransaction(legacy, input);
      CheckTransaction(dynamicFee, input);
      break;
    }
    case 2:
      FuzzJson(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
      break;
    default: {
      // The big decimal reader gets at most 4096 characters, which bounds the work a single input
      // can cause; substr accepts shorter text as it is.
      std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
      (void)eth::ParseQuantity(text);
      (void)eth::HexDecode(text);
      (void)eth::Address::FromHex(text);
      (void)eth::U256FromDecimal(text);
      (void)eth::BigIntFromDecimal(text.substr(0, 4096));
      (void)eth::ParsePrivateKeyHex(text);
      break;
    }
  }
  return 0;
}

// Well-formed inputs behind their selector byte: signed transactions, RLP lists, node answers.
std::vector<std::string> FuzzSeeds() {
  const std::string tx =
      "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a0"
      "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb70330"
      "4b3800ccf555c9f3dc64214b297fb1966a3b6d83";
  // A fee-market call with data (chain 31337).
  const std::string feeTx =
      "02f8b1827a6905843b9aca00847735940082ea60945fbdb2315678afecb367f032d93f642f64180aa380b844a9"
      "059cbb00000000000000000000000070997970c51812dc3a010c7d01b50e0d17dc79c800000000000000000000"
      "000000000000000000000000000000000000000f4240c001a0390c19d05ccab60492e3a9a8194373e703af7fdc"
      "cd7e12ae211a5c6f4631baeba063425bccf316d59aa6054a6f2c402e057bfa85c3db0f0341e8f9749fe6b450e9";
  const std::string log =
      R"({"address":"0x5fbdb2315678afecb367f032d93f642f64180aa3","topics":["0xddf252ad1be2c89b69c2)"
      R"(b068fc378daa952ba7f163c4a11628f55a4df523b3ef"],"data":"0x00ff","blockHash":"0x1d59ff54b1)"
      R"(eb26b013ce3cb5fc9dab3705b415a67127a003c3e61eb445bb8df2","blockNumber":"0x5","transaction)"
      R"(Hash":"0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788","transaction)"
      R"(Index":"0x0","logIndex":"0x2","removed":false})";
  const std::string receipt =
      R"({"type":"0x0","status":"0x1","cumulativeGasUsed":"0x5208","logs":[)" + log +
      R"(],"transactionHash":"0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea835078)"
      R"(8","transactionIndex":"0x0","blockHash":"0x1d59ff54b1eb26b013ce3cb5fc9dab3705b415a67127)"
      R"(a003c3e61eb445bb8df2","blockNumber":"0x1","gasUsed":"0x5208","effectiveGasPrice":"0x7735)"
      R"(9400","contractAddress":null})";
  // The null block fields make this the pending form, which exercises that side of the check in
  // FuzzJson.
  const std::string txJson =
      R"({"hash":"0x33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788","nonce":"0)"
      R"(x9","blockHash":null,"blockNumber":null,"from":"0x9d8a62f656a8d1615c1294fd71e9cfb3e485)"
      R"(5a4f","to":"0x3535353535353535353535353535353535353535","value":"0xde0b6b3a7640000","gas)"
      R"(Price":"0x4a817c800","gas":"0x5208","input":"0x","v":"0x25","r":"0x1","s":"0x2"})";
  const std::string block =
      R"({"number":"0x10","hash":"0x1d59ff54b1eb26b013ce3cb5fc9dab3705b415a67127a003c3e61eb445bb)"
      R"(8df2","parentHash":"0x1d59ff54b1eb26b013ce3cb5fc9dab3705b415a67127a003c3e61eb445bb8df2)"
      R"(","timestamp":"0x1","gasLimit":"0x1","gasUsed":"0x0","transactions":[)" +
      txJson + "]}";
  // Takes well-formed hex only, since the decoded result is used without a check.
  const auto bytes = [](const std::string& hex) {
    auto b = eth::HexDecode(hex);
    return std::string(b->begin(), b->end());
  };
  // Each selector is a char added to a std::string, so even the zero byte is kept; as a C string
  // literal it would end the text at once. The right side must already be a std::string, hence the
  // parentheses and the explicit conversion: a char plus a bare literal would be pointer
  // arithmetic.
  return {
      '\x00' + bytes(tx),
      '\x00' + bytes("c7c0c1c0c3c0c1c0"),
      '\x01' + bytes(tx),
      '\x01' + bytes(feeTx),
      '\x02' + log,
      '\x02' + receipt,
      '\x02' + txJson,
      '\x02' + block,
      '\x02' + ("[" + log + "," + log + "]"),
      '\x03' + std::string("0x1f"),
  };
}
