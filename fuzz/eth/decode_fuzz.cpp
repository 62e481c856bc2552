// Fuzz target for the decoders that take outside input: RLP, signed legacy transactions, and
// chain records in node JSON answers. The first byte picks the decoder; the rest is the input.
// Besides "no crash, no UB", decoding must be canonical: whatever decodes re-encodes to the
// same bytes.
#include "eth/records.hpp"
#include "eth/rlp.hpp"
#include "eth/transaction.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void FuzzJson(std::string_view text) {
  auto v = eth::ParseJson(text);
  if (!v) return;
  (void)eth::DecodeLog(*v);
  (void)eth::DecodeLogs(*v);
  (void)eth::DecodeReceipt(*v);
  (void)eth::DecodeHeader(*v);
  (void)eth::DecodeBlock(*v);
  if (auto t = eth::DecodeTransaction(*v)) {
    Require(t->IsPending() == !t->blockNumber.has_value(), "pending flag");
  }
  (void)eth::QuantityFromJson(*v);
  (void)eth::Uint64FromJson(*v);
  if (auto d = eth::DataFromJson(*v)) {
    Require(eth::HexEncode0x(*d).size() == v->as_string().size(), "data length");
  }
  (void)eth::AddressFromJson(*v);
  (void)eth::HashFromJson(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  eth::ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto item = eth::RlpDecode(input);
      if (item) {
        auto again = eth::RlpEncode(*item);
        Require(
            again.size() == input.size() && std::equal(again.begin(), again.end(), input.begin()),
            "rlp re-encoding");
        for (const auto& member : item->list) (void)eth::RlpToUint(member);
      }
      break;
    }
    case 1: {
      auto tx = eth::DecodeSignedLegacyTx(input);
      if (tx) {
        auto again = tx->Encode();
        Require(
            again.size() == input.size() && std::equal(again.begin(), again.end(), input.begin()),
            "transaction re-encoding");
        (void)tx->Sender();
        (void)tx->TxHash();
      }
      break;
    }
    case 2:
      FuzzJson(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
      break;
    default: {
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
