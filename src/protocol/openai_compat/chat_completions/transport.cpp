/*
 * Builds and sends the POST for a chat-completions call. One overload renders the request to JSON
 * and hands it to the other. That overload assembles the HTTP request, lets the credential rewrite
 * it and passes it to the client, turning each failure into an Error.
 */
#include "protocol/openai_compat/chat_completions/transport.hpp"

#include <string>
#include <utility>

namespace norvane::protocol::openai_compat {

std::string ChatCompletionsTransport::endpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url;
  // 17 is the length of "/chat/completions", so the append needs no second allocation.
  url.reserve(base_url.size() + 17);
  url.append(base_url).append("/chat/completions");
  return url;
}

asio::awaitable<Result<runtime::HttpResponse>> ChatCompletionsTransport::send(
    const runtime::HttpClient& client, std::string_view base_url, const runtime::RequestCredential* credential,
    std::string_view provider, const CreateChatCompletionRequest& request) {
  std::string body;
  CreateChatCompletionRequest::write_json(request, body);
  // This path passes no abandon flag, so the default empty one applies and the request runs to
  // completion.
  co_return co_await send(client, base_url, credential, provider, std::move(body));
}

asio::awaitable<Result<runtime::HttpResponse>> ChatCompletionsTransport::send(
    const runtime::HttpClient& client, std::string_view base_url, const runtime::RequestCredential* credential,
    std::string_view provider, std::string body, runtime::AbandonFlag abandoned) {
  runtime::HttpRequest http;
  http.abandoned = std::move(abandoned);
  http.method = "POST";
  http.url = endpoint(base_url);
  http.body = std::move(body);
  http.set_header("content-type", "application/json");
  // Validation runs before the credential, so a request that cannot be built fails as Internal
  // without any credential work.
  if (auto problem = http.check()) {
    co_return fail(Error::internal("could not build the " + std::string(provider) + " request: " + problem->message));
  }
  if (credential) {
    // The credential takes the request by value and returns a rewritten one; its error is passed
    // on unchanged.
    auto applied = co_await credential->apply(std::move(http));
    if (!applied.ok()) co_return fail(std::move(applied).error());
    http = std::move(*applied);
  }
  auto response = co_await client.send(std::move(http));
  // Only a failed send is an error here; a response with any HTTP status, including 4xx or 5xx, is
  // returned as success with its body unread.
  if (!response.ok()) co_return fail(Error(Error::Network{provider, std::move(response.error().message)}));
  co_return std::move(*response);
}

}  // namespace norvane::protocol::openai_compat
