/*
 * Builds a provider request: endpoint() joins the base URL and path, and send_rendered() fills a
 * POST with the caller's headers, JSON body and abandon flag. It then checks the request, lets the
 * optional credential rewrite it, and sends it. Each failure returns early as an error, without
 * reaching later steps.
 */
#include "http/transport.hpp"

#include <utility>

namespace norvane {

std::string endpoint(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url).append(path);
  return url;
}

asio::awaitable<Result<runtime::HttpResponse>> send_rendered(const UpstreamTarget& target, std::string_view path,
                                                             std::span<const protocol::HeaderField> headers,
                                                             std::string body) {
  runtime::HttpRequest http;
  http.abandoned = target.abandoned;
  http.method = "POST";
  http.url = endpoint(target.base_url, path);
  for (const auto& h : headers) http.set_header(h.name, std::string(h.value));
  http.body = std::move(body);
  http.set_header("content-type", "application/json");
  // Checked before any credential is fetched: a request that cannot go out needs no token.
  if (auto problem = http.check()) {
    co_return fail(
        Error::internal("could not build the " + std::string(target.provider) + " request: " + problem->message));
  }
  if (target.credential) {
    // The credential takes the request by value and hands back the one that is sent, or an error
    // that is passed through unchanged.
    auto applied = co_await target.credential->apply(std::move(http));
    if (!applied) co_return fail(std::move(applied).error());
    http = std::move(*applied);
  }
  auto response = co_await target.http->send(std::move(http));
  if (!response) co_return fail(Error(Error::Network{target.provider, std::move(response.error().message)}));
  co_return std::move(*response);
}

}  // namespace norvane
