#pragma once
// RS256-signed JSON Web Tokens, as a service account presents them to its token endpoint.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace norvane::auth {

// URL-safe base64 without padding.
std::string base64url(std::string_view bytes);

// An RSA private key read from PEM text. Failures never quote the key.
class RsaKey {
 public:
  static Expected<RsaKey, std::string> from_pem(std::string_view pem);

  // "{header}.{claims}.{signature}", each part base64url; the signature is RSASSA-PKCS1-v1_5 over SHA-256.
  Expected<std::string, std::string> sign_jwt(std::string_view header_json, std::string_view claims_json) const;

 private:
  explicit RsaKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace norvane::auth
