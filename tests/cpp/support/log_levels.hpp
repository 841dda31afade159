#pragma once
// The log levels as the tests' expected lines write them.
#include <string_view>

#include "base/log.hpp"

namespace norvane::testing {

inline std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return "INFO";
    case log::Level::Warn: return "WARN";
    case log::Level::Error: return "ERROR";
  }
  return "?";
}

}  // namespace norvane::testing
