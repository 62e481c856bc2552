// Stand-in for libFuzzer's main where it is not available (g++; clang 14 cannot build the
// project's C++23 library use): replays the files named on the command line, or with none runs
// a fixed-seed campaign that mutates well-formed seeds (node answers, a signed transaction,
// RLP lists), which reaches the decoders' deeper checks far more often than uniform noise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Both loops below drop the return value, so a failing input shows itself by ending the process
// before the closing line is printed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Takes two digits at a time: "c7c0" gives the bytes c7 and c0. Writing the bound as i + 1 < size
// keeps an empty string from wrapping around below zero and leaves out a last unpaired digit.
// std::stoi throws on a pair that does not start with a digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Byte 0 picks the target's branch and the rest is its input. The campaign edits from index 1 on,
// so a mutated seed keeps its selector.
std::vector<uint8_t> Seed(uint8_t selector, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out{selector};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> Text(uint8_t selector, const std::string& text) {
  return Seed(selector, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      // The file's bytes go in as they are, selector first, just as the seeds are laid out. A file
      // that cannot be opened reads as an empty input.
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
  }
  const std::string tx =
      "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a0"
      "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb70330"
      "4b3800ccf555c9f3dc64214b297fb1966a3b6d83";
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
  // Seeds are drawn evenly, selectors are not: five of the nine carry selector 2, so about 5/9 of
  // the runs go there. The log also sits inside the receipt and the two-element array, so edits
  // reach it at several nesting depths.
  std::vector<std::vector<uint8_t>> seeds = {
      Seed(0, FromHex(tx)), Seed(0, FromHex("c7c0c1c0c3c0c1c0")),
      Seed(1, FromHex(tx)), Text(2, log),
      Text(2, receipt),     Text(2, txJson),
      Text(2, block),       Text(2, "[" + log + "," + log + "]"),
      Text(3, "0x1f"),
  };
  // Spliced in whole at any position, with no separators added. 1e999 lies beyond the range of a
  // double, and "0x123" has an odd number of digits.
  const char* tokens[] = {
      "null", "\"0x\"", "[]",
      "{}",   "1e999",  "\"0x123\"",
      "-1",   "true",   "\"0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\""};

  // FUZZ_RUNS replaces the default count; text that is no number becomes 0, and the loop then runs
  // nothing.
  const long runs = std::getenv("FUZZ_RUNS") ? std::atol(std::getenv("FUZZ_RUNS")) : 200000;
  // The engine's sequence is fixed by the C++ standard and is reduced with %, not with a library
  // distribution whose results may differ, so a failing run can be repeated.
  std::mt19937_64 rng(20261215);
  std::vector<uint8_t> input;
  for (long r = 0; r < runs; ++r) {
    // A fresh copy each run, so edits do not pile up from one run to the next.
    input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A truncation can leave just the selector; the size test then ends the edits, since % (size -
    // 1) would divide by zero.
    for (int e = 0; e < edits && input.size() > 1; ++e) {
      // For 10 bytes the remainder is 0 to 8, so at is 1 to 9: an existing byte, and not the
      // selector.
      size_t at = 1 + rng() % (input.size() - 1);
      switch (rng() % 6) {
        case 0:
          input[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          input[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          input.resize(at);
          break;
        case 3:
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4: {
          std::string t = tokens[rng() % std::size(tokens)];
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
          break;
        }
        default: {
          // Duplicate a slice: nested lists, repeated members.
          size_t len = std::min<size_t>(rng() % 64, input.size() - at);
          // Copied out first, because a vector may not insert a range of its own elements. With 20
          // bytes and at 15, a drawn length of 40 is cut to 5.
          std::vector<uint8_t> slice(input.begin() + static_cast<std::ptrdiff_t>(at),
                                     input.begin() + static_cast<std::ptrdiff_t>(at + len));
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
        }
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs, no failure\n", runs);
  return 0;
}
