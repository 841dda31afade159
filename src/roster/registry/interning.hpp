#pragma once
// One process-wide copy of each provider name and key-variable name. Records and errors made long after the
// roster was loaded hold these views; the copies are never freed.
#include <string_view>

namespace norvane::registry {

// Returns the stored copy equal to `text`, storing one first when there is none.
std::string_view intern(std::string_view text);

}  // namespace norvane::registry
