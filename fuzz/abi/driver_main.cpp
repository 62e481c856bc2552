// Stand-in for libFuzzer's main where it is not available: replays the files named on the
// command line, or with none runs a fixed-seed campaign of word-structured random inputs (zero
// words, small offsets and lengths, all-ones words, random bytes) that reach the decoders'
// offset and length checks far more often than uniform noise would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
  }
  const long runs = std::getenv("FUZZ_RUNS") ? std::atol(std::getenv("FUZZ_RUNS")) : 200000;
  std::mt19937_64 rng(20261215);
  std::vector<uint8_t> input;
  for (long r = 0; r < runs; ++r) {
    input.assign(1, uint8_t(rng()));
    const size_t words = rng() % 10;
    for (size_t w = 0; w < words; ++w) {
      uint8_t word[32] = {};
      switch (rng() % 5) {
        case 0:
          break;
        case 1:
          word[31] = uint8_t((rng() % 12) * 32);  // an offset that may point anywhere
          break;
        case 2:
          word[31] = uint8_t(rng() % 80);  // a length
          break;
        case 3:
          for (auto& b : word) b = 0xff;
          break;
        default:
          for (auto& b : word) b = uint8_t(rng());
      }
      input.insert(input.end(), word, word + 32);
    }
    input.resize(input.size() -
                 std::min<size_t>(input.size() - 1, rng() % 3 == 0 ? rng() % 40 : 0));
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld inputs, no failure\n", runs);
  return 0;
}
