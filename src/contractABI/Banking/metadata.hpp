#pragma once
// The Banking contract as the program carries it: its JSON ABI and its creation code, compiled
// in from contracts/out. The texts have static storage and are constant-initialised, so they
// are safe to read from any other package's start-up code.
#include <string_view>

namespace contractABI::Banking {

struct MetaData {
  std::string_view ABI;  // JSON ABI, one line
  std::string_view Bin;  // creation code: "0x" and lower-case hex digits
};

extern const MetaData BankingMetaData;
// The same two texts under their package-level names.
extern const std::string_view BankingABI;
extern const std::string_view BankingBin;

}  // namespace contractABI::Banking
