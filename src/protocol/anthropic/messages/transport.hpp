#pragma once
// Carrying one rendered messages request to an Anthropic-protocol provider. The response comes back as soon
// as its head has arrived, whatever its status, with the body unread: the caller reads it whole or streams it.
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "runtime/http_client.hpp"
#include "runtime/request_credential.hpp"

namespace norvane::protocol::anthropic {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

struct MessagesTransport {
  // POSTs the request to `{base_url}/messages` (trailing slashes of the base dropped) with `anthropic-version`
  // and the JSON content type, and the credential's header when there is one. Fails with Internal when the
  // request cannot be built, with the credential's own error, or with Network for `provider` when no response
  // head arrives. `provider` is the roster's interned name; every argument must outlive the operation.
  static asio::awaitable<Result<runtime::HttpResponse>> send(const runtime::HttpClient& client,
                                                             std::string_view base_url,
                                                             const runtime::RequestCredential* credentials,
                                                             std::string_view provider,
                                                             const MessagesRequest& request);
  // The same with the body already written as JSON text; `abandoned`, when set, stops it at once.
  static asio::awaitable<Result<runtime::HttpResponse>> send(const runtime::HttpClient& client,
                                                             std::string_view base_url,
                                                             const runtime::RequestCredential* credentials,
                                                             std::string_view provider, std::string body,
                                                             runtime::AbandonFlag abandoned = {});

  // The endpoint of a base URL: every trailing "/" removed, then "/messages".
  static std::string endpoint(std::string_view base_url);
};

}  // namespace norvane::protocol::anthropic
