#pragma once
// Carrying one rendered request to a provider, whatever its protocol. The response comes back as soon as its
// head has arrived, whatever its status, with the body unread: the caller reads it whole or streams it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "errors/error.hpp"
#include "protocol/descriptor.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/request_credential.hpp"

namespace norvane {

// Where one candidate's request goes. Everything is borrowed for the duration of the call.
struct UpstreamTarget {
  const runtime::HttpClient* http = nullptr;
  std::string_view base_url;
  const runtime::RequestCredential* credential = nullptr;  // null: the provider takes none
  std::string_view provider;                // the roster's interned name
  std::string_view upstream_model;
  std::optional<std::uint32_t> max_output_tokens;  // the roster's ceiling for the model
  runtime::AbandonFlag abandoned;                  // set once the caller has given the request up
};

// POSTs `body` as JSON to `{base_url}{path}` (trailing slashes of the base dropped) with `headers`, then the
// JSON content type, then the credential's header when there is one; the target's abandon flag, once set,
// stops it at once. Fails with Internal when the request cannot be built, with the credential's own error,
// or with Network for the provider when no response head arrives. The provider is the roster's interned
// name, since errors keep it.
asio::awaitable<Result<runtime::HttpResponse>> send_rendered(const UpstreamTarget& target, std::string_view path,
                                                             std::span<const protocol::HeaderField> headers,
                                                             std::string body);

// The endpoint of a base URL: every trailing "/" removed, then `path`.
std::string endpoint(std::string_view base_url, std::string_view path);

}  // namespace norvane
