#pragma once
// The serve mode decided at start-up: development or release. Release turns off the
// development warnings and the router's diagnostic output.
#include <string_view>

#include "config/settingTable.hpp"

namespace service {

enum ServeModeType : int {
  Servemode_debug = 0,
  Servemode_Release = 1,
};

// Release exactly for the texts "release" and "Release"; every other text is development mode.
constexpr ServeModeType ServeModeFromText(std::string_view mode) {
  return config::IsReleaseMode(mode) ? Servemode_Release : Servemode_debug;
}

}  // namespace service
