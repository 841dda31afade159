#pragma once
// What an exchange needs of a credential, and nothing more: putting it on a request. A call's credential
// implements it (CallCredential, which holds each token it sends for the call); transports see only this, so
// they depend on nothing of configuration, the roster or auth. Keeping the secret out of texts is the held
// secrets' work (base/secrets.hpp), not the credential's.
#include <asio/awaitable.hpp>

#include "errors/error.hpp"
#include "http/runtime/http_client.hpp"

namespace norvane::runtime {

class RequestCredential {
 public:
  virtual ~RequestCredential() = default;

  // Sets the credential header on `request` (replacing any value it had), marked sensitive; a token is fetched
  // or refreshed first. The credential must outlive the returned operation.
  virtual asio::awaitable<Result<HttpRequest>> apply(HttpRequest request) const = 0;
};

}  // namespace norvane::runtime
