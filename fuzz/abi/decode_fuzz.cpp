// Feeds arbitrary bytes to the ABI decoders: as a tuple of one of several type lists, as a
// deposited log (topics then data), and as JSON ABI text. Nothing may crash, and whatever
// decodes must encode back to data that decodes to the same values.
#include "contractABI/Banking/metadata.hpp"
#include "eth/abi/abi.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace eth;
using namespace eth::abi;

namespace {

std::vector<Type> Types(std::initializer_list<const char*> names) {
  std::vector<Type> out;
  for (const char* n : names) out.push_back(Type::Parse(n).value());
  return out;
}

const std::vector<std::vector<Type>>& TypeLists() {
  static const std::vector<std::vector<Type>> lists = {
      Types({"uint256"}),
      Types({"string"}),
      Types({"string", "address"}),
      Types({"address", "string", "address", "uint256"}),
      Types({"bytes", "bool", "bytes4", "bytes32"}),
      Types({"string", "string", "uint256"}),
      Types({"uint8", "bool", "string", "bytes", "uint64"}),
      Types({"bytes32", "address", "bool"}),
  };
  return lists;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& lists = TypeLists();
  const auto& types = lists[data[0] % lists.size()];
  ByteView body(data + 1, size - 1);

  if (auto decoded = Decode(types, body)) {
    auto again = Encode(types, *decoded);
    Check(again.has_value());
    auto back = Decode(types, *again);
    Check(back.has_value() && *back == *decoded);
  }

  static const ABI banking = ABI::Parse(contractABI::Banking::BankingABI).value();
  static const Event& deposited = *banking.EventByName("deposited").value();
  std::vector<Hash> topics;
  const size_t topicCount = (data[0] >> 4) % 6;
  size_t used = 0;
  while (topics.size() < topicCount && body.size() - used >= Hash::kSize) {
    topics.push_back(Hash::FromBytes(body.subspan(used, Hash::kSize)).value());
    used += Hash::kSize;
  }
  if (!topics.empty() && (data[0] & 1)) topics[0] = deposited.topic;
  if (auto log = deposited.Unpack(topics, body.subspan(used))) {
    Check(log->size() == deposited.inputs.size());
  }

  (void)ABI::Parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  return 0;
}
