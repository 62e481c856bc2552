// Stand-in for libFuzzer's main where it is not available (g++; clang 14 cannot build the
// project's C++23 library use): replays the files named on the command line, or with none runs
// a fixed-seed campaign of FUZZ_RUNS inputs (200,000 by default) made by mutating the target's
// own well-formed seeds (FuzzSeeds) with byte edits, cuts, JSON-ish tokens and repeated slices,
// which reaches the readers' deeper checks far more often than uniform noise. A seed's first
// byte is kept: targets with several readers use it to pick one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Well-formed inputs of the target, each starting with its selector byte where it has one.
std::vector<std::string> FuzzSeeds();

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%d inputs replayed, no failure\n", argc - 1);
    return 0;
  }
  const long runs = std::getenv("FUZZ_RUNS") ? std::atol(std::getenv("FUZZ_RUNS")) : 200000;
  std::mt19937_64 rng(20261215);
  const std::vector<std::string> seeds = FuzzSeeds();
  // clang-format off
  const char* tokens[] = {"null", "\"\"", "[]", "{}", "1e999", "-1", "true", "\"", "\\u0000", "\\\"",
                          "\xff", "\x00", "\n", "\x1b[2J", ":", ",", "}", "{\"a\":", "0x", "60s",
                          "%0a", "\"0x\"", "\"0x123\"",
                          "\"0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\""};
  // clang-format on
  std::string input;
  for (long r = 0; r < runs; ++r) {
    input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && input.size() > 1; ++e) {
      size_t at = 1 + rng() % (input.size() - 1);
      switch (rng() % 6) {
        case 0:
          input[at] = static_cast<char>(rng());
          break;
        case 1:
          input[at] = static_cast<char>(input[at] ^ static_cast<char>(1 << (rng() % 8)));
          break;
        case 2:
          input.resize(at);
          break;
        case 3:
          input.erase(at, 1 + rng() % 8);
          break;
        case 4: {
          std::string t = tokens[rng() % std::size(tokens)];
          if (t.empty()) t.push_back('\0');
          input.insert(at, t);
          break;
        }
        default:
          input.insert(at, input.substr(at, rng() % 64));
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("%ld inputs, no failure\n", runs);
  return 0;
}
