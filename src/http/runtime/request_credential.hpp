#pragma once
// What an exchange needs of a credential, and nothing more: putting it on a request, and keeping it out of text
// that reaches a caller. The client's Credentials implement it; transports, adapters and the error readers see
// only this, so they depend on nothing of configuration, the roster or auth.
#include <memory>
#include <string>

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

  // Replaces, in `text`, every form (secrets::forms_of) of every secret this credential holds or has sent by
  // kRedactedMarker; the rest of the text stays whole.
  virtual void redact_in_place(std::string& text) const = 0;

  // A copy that lives on its own, for what outlasts the client (a stream's reader).
  virtual std::unique_ptr<RequestCredential> clone() const = 0;
};

}  // namespace norvane::runtime
