// Cost of signing one legacy transaction (EIP-155 hash, recoverable signature, RLP encoding of
// the result) against a baseline of the bare library call that signs the same hash, measured
// in the same run. The ratio printed at the end is the overhead of the transaction layer.
#include "eth/transaction.hpp"

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <iostream>
#include <map>

namespace {

eth::LegacyTx ExampleTx() {
  eth::LegacyTx tx;
  tx.nonce = 9;
  tx.gasPrice = eth::U256(20000000000ull);
  tx.gas = 21000;
  tx.to = eth::Address::FromHex("0x3535353535353535353535353535353535353535").value();
  tx.value = eth::U256(1000000000000000000ull);
  // An ERC-20 transfer's call data, the common case.
  tx.data = eth::Bytes(68, 0xab);
  return tx;
}

const eth::PrivateKey& Key() {
  static const eth::PrivateKey key = eth::PrivateKey::FromBytes(eth::Bytes(32, 0x46)).value();
  return key;
}

void Baseline(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  unsigned char seed[32];
  RAND_bytes(seed, sizeof seed);
  if (secp256k1_context_randomize(ctx, seed) != 1) state.SkipWithError("randomize");
  const eth::Hash hash = eth::SigningHashEIP155(ExampleTx(), 1).value();
  for (auto _ : state) {
    secp256k1_ecdsa_recoverable_signature sig;
    int ok = secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.bytes.data(), Key().Bytes32().data(),
                                              nullptr, nullptr);
    unsigned char out[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out, &recid, &sig);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  secp256k1_context_destroy(ctx);
}

void SignTransaction(benchmark::State& state) {
  const eth::LegacyTx tx = ExampleTx();
  for (auto _ : state) {
    auto signed_ = eth::SignLegacyTx(tx, 1, Key());
    auto raw = signed_->Encode();
    benchmark::DoNotOptimize(raw);
  }
}

BENCHMARK(Baseline)->Name("sign/bare_secp256k1")->MinTime(0.5)->Repetitions(6);
BENCHMARK(SignTransaction)->Name("sign/legacy_tx_eip155")->MinTime(0.5)->Repetitions(6);

// Keeps the medians so the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Alternate the repetitions so a busy machine weighs on both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = reporter.medians.find("sign/bare_secp256k1");
  auto tx = reporter.medians.find("sign/legacy_tx_eip155");
  if (base != reporter.medians.end() && tx != reporter.medians.end() && base->second > 0) {
    std::cout << "ratio signed legacy tx / bare secp256k1 signing (median CPU time): "
              << tx->second / base->second << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
