// The typed readers against the value readers on arbitrary text: reading a record straight from the text must
// give what reading a json::Value and the record from it gives (see tests/cpp/support/record_differential.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "support/record_differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& variant : norvane::differential::variants(text, 16)) {
    auto d = norvane::differential::compare_all(variant);
    if (!d.empty()) {
      std::fprintf(stderr, "%s\n", d.c_str());
      __builtin_trap();
    }
  }
  return 0;
}
