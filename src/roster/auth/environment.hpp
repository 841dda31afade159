#pragma once
// What client construction and the credential chain read from the machine: environment variables and small
// local files. Variables are read through a lookup function so that tests can supply their own instead of
// changing the process's environment while runtime threads are running.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "base/result.hpp"

namespace norvane::auth {

// The raw value of a variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process's environment.
const EnvLookup& process_env();

// A variable's value when it is set, valid UTF-8 and not empty; otherwise nothing.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

// The operating system's text for an errno value.
std::string os_error_text(int error);

// The whole of a regular file, or the operating system's text for why it cannot be read ("No such file or
// directory", "Is a directory"). Opening never blocks, so a FIFO cannot stall the caller. A file above
// `max_bytes` is refused with "the file is larger than {limit}, the most norvane reads from a roster or
// credentials file", the limit as "1 MiB (1048576 bytes)".
Expected<std::string, std::string> read_regular_file(const std::string& path,
                                                     std::size_t max_bytes = limits::kMaxLocalFileBytes);

}  // namespace norvane::auth
