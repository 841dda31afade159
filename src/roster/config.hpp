#pragma once
// The client's configuration: one JSON text handed to the Client constructor, read strictly. Every field may
// be left out or null (both mean absent); the code that uses a field applies its default.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace norvane {

// What the caller declares about one provider.
struct ProviderConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;  // in place of the roster's

  // Its keys, in the order of its positional form: the reader's own table.
  static std::span<const std::string_view> keys() noexcept;
  bool operator==(const ProviderConfig&) const = default;
};

struct ClientConfig {
  std::optional<std::string> specs_path;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> stream_read_timeout_secs;
  // Ordered by provider name; a name given twice keeps its last declaration.
  std::optional<std::map<std::string, ProviderConfig>> providers;

  // The span of one attempt, and of the failover deadline: timeout_secs, or limits::kDefaultTimeout when it is
  // absent; a longer one than limits::kMaxDeadlineAhead counts as that, so it converts to any clock's duration.
  std::chrono::milliseconds timeout() const;

  // Reads the object form or the positional array form. A failure is InvalidInput with the reader's message
  // followed by " at line {} column {}".
  static Result<ClientConfig> parse(std::string_view text);

  // Its keys, in the order of its positional form: the reader's own table.
  static std::span<const std::string_view> keys() noexcept;
  bool operator==(const ClientConfig&) const = default;
};

}  // namespace norvane
