/*
 * Sends one messages request to an Anthropic-protocol provider as a POST and hands back the
 * response. The typed overload renders the request to JSON text and passes it to the text
 * overload. That overload builds the HTTP request, checks it, lets an optional credential rewrite
 * it, then awaits the client. Every failure comes back as a Result error: Internal when the
 * request cannot be built, the credential's own error unchanged, or Network naming the provider.
 */
#include "protocol/anthropic/messages/transport.hpp"

#include <string>
#include <utility>

namespace norvane::protocol::anthropic {

// Example: "x/v1//" loses both trailing slashes and gives "x/v1/messages"; an empty base gives
// just "/messages".
std::string MessagesTransport::endpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/messages";
}

asio::awaitable<Result<runtime::HttpResponse>> MessagesTransport::send(const runtime::HttpClient& client,
                                                                       std::string_view base_url,
                                                                       const runtime::RequestCredential* credentials,
                                                                       std::string_view provider,
                                                                       const MessagesRequest& request) {
  co_return co_await send(client, base_url, credentials, provider, MessagesRequest::write_json(request));
}

asio::awaitable<Result<runtime::HttpResponse>> MessagesTransport::send(const runtime::HttpClient& client,
                                                                       std::string_view base_url,
                                                                       const runtime::RequestCredential* credentials,
                                                                       std::string_view provider, std::string body,
                                                                       runtime::AbandonFlag abandoned) {
  runtime::HttpRequest http;
  // The flag travels inside the request itself, so it reaches the client's send together with
  // everything else.
  http.abandoned = std::move(abandoned);
  http.method = "POST";
  http.url = endpoint(base_url);
  http.set_header("anthropic-version", std::string(kAnthropicVersion));
  http.body = std::move(body);
  http.set_header("content-type", "application/json");
  // Checked before any credential is fetched: a request that cannot go out needs no token.
  if (auto bad = http.check())
    co_return fail(Error::internal("could not build the " + std::string(provider) + " request: " + bad->message));

  // A null pointer sends the request with no credential at all. apply consumes the request and
  // returns it rewritten, which is why http is reassigned from its result.
  if (credentials) {
    auto applied = co_await credentials->apply(std::move(http));
    if (!applied) co_return fail(std::move(applied).error());
    http = std::move(*applied);
  }

  auto response = co_await client.send(std::move(http));
  if (!response) co_return fail(Error(Error::Network{provider, std::move(response.error().message)}));
  co_return std::move(*response);
}

}  // namespace norvane::protocol::anthropic
