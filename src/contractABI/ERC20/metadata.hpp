#pragma once
// The standard ERC-20 token interface as the program carries it: its JSON ABI, compiled in from
// contracts/out. No creation code: the system never deploys a token. Constant-initialised, so
// safe to read from any other package's start-up code.
#include <string_view>

namespace contractABI::ERC20 {

struct MetaData {
  std::string_view ABI;  // JSON ABI, one line
  std::string_view Bin;  // empty
};

extern const MetaData ERC20MetaData;
extern const std::string_view ERC20ABI;

}  // namespace contractABI::ERC20
