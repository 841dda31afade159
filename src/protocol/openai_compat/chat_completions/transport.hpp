#pragma once
// Carries one rendered chat-completions request to an OpenAI-compatible provider and hands back its response
// with the body unread, whatever the status.
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "runtime/http_client.hpp"
#include "runtime/request_credential.hpp"

namespace norvane::protocol::openai_compat {

struct ChatCompletionsTransport {
  // POST {base_url without trailing slashes}/chat/completions. `credential` may be null (the provider sends
  // none). Every argument is borrowed until the operation completes; `provider` must be the roster's
  // interned name, since errors keep it. Fails with Internal when the request cannot be built, with the
  // credential's own error, or with Network when no response head arrives.
  static asio::awaitable<Result<runtime::HttpResponse>> send(const runtime::HttpClient& client,
                                                             std::string_view base_url,
                                                             const runtime::RequestCredential* credential,
                                                             std::string_view provider,
                                                             const CreateChatCompletionRequest& request);

  // The same with the body already written as JSON text (one request body rendered once for many
  // candidates); `abandoned`, when set, stops it at once.
  static asio::awaitable<Result<runtime::HttpResponse>> send(const runtime::HttpClient& client,
                                                             std::string_view base_url,
                                                             const runtime::RequestCredential* credential,
                                                             std::string_view provider, std::string body,
                                                             runtime::AbandonFlag abandoned = {});

  // The endpoint of a base URL: every trailing "/" removed, then "/chat/completions".
  static std::string endpoint(std::string_view base_url);
};

}  // namespace norvane::protocol::openai_compat
