#pragma once
// Finding the cloud credentials of this machine, in order: the credentials file that
// GOOGLE_APPLICATION_CREDENTIALS names; the user's application-default credentials file; the instance
// metadata server; the `gcloud` command-line tool on PATH. Every network step and the tool run are bounded
// in time. Failure texts name files, hosts and programs, never a secret.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "roster/auth/cloud_token.hpp"
#include "roster/auth/environment.hpp"
#include "base/limits.hpp"
#include "base/result.hpp"

namespace norvane::auth {

inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultMetadataHost = "169.254.169.254";

struct CloudSettings {
  EnvLookup env = process_env();
  std::chrono::milliseconds token_timeout = limits::kTokenTimeout;
  std::chrono::milliseconds metadata_probe_timeout = limits::kMetadataProbeTimeout;
  std::chrono::milliseconds cli_timeout = limits::kCliTimeout;
};

// Searches in the order above; the first source found is the answer, and a credentials file that is found
// but unusable is an error rather than a reason to look further.
asio::awaitable<Expected<std::shared_ptr<CloudCredentials>, std::string>> find_cloud_credentials(
    CloudSettings settings);

// A service-account key file or an authorized-user file.
Expected<std::shared_ptr<CloudCredentials>, std::string> credentials_from_file(const std::string& path,
                                                                               const CloudSettings& settings);

// The metadata server at `host` (host, or host:port), reached without proxies: the credentials when it
// answers the probe as a metadata server within the probe timeout.
asio::awaitable<Expected<std::shared_ptr<CloudCredentials>, std::string>> metadata_credentials(
    std::string host, CloudSettings settings);

// The command-line tool at `program` (an absolute path), run as `gcloud config config-helper --format=json`.
std::shared_ptr<CloudCredentials> cli_credentials(std::string program, const CloudSettings& settings);

// An RFC 3339 time ("2024-05-01T12:34:56Z", with optional fraction and offset), or nothing.
std::optional<WallClock::time_point> parse_rfc3339(std::string_view text);

}  // namespace norvane::auth
