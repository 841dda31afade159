// Feeds arbitrary bytes to the roster loader as a caller's roster file, merged over the shipped roster, and
// runs the roster-file rules (and so the URL parser) on whatever loads. Any crash, hang or sanitizer report
// is a finding; refusals are the expected outcome for almost every input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "roster/registry/loader.hpp"
#include "roster/registry/rules.hpp"

using namespace norvane::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const RosterDocument documents[] = {{kShippedRosterName, embedded_specs_yaml}, {"fuzz.yaml", text}};
  auto loaded = load_roster(documents);
  if (loaded) (void)check_roster_file(*loaded->registry, "fuzz.yaml");
  return 0;
}
