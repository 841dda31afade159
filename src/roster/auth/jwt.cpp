/*
 * Encodes bytes as unpadded base64url and signs JSON Web Tokens with an RSA key through OpenSSL.
 * from_pem parses the PEM text into a shared EVP_PKEY. sign_jwt uses that key to sign the
 * base64url header and claims with SHA-256, then appends the encoded signature. Each OpenSSL use
 * ends by clearing the thread's error queue.
 */
#include "roster/auth/jwt.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>
#include <vector>

namespace norvane::auth {
namespace {

// Refuses to prompt for a passphrase: an encrypted key cannot be used unattended.
int no_passphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up: 5 bytes give (20 + 2) / 3 = 7, four from the full
  // group and three from the 2-byte tail.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte tail gives two characters and a 2-byte tail gives three; no '=' padding is added.
  if (std::size_t rest = bytes.size() - i) {
    unsigned v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Expected<RsaKey, std::string> RsaKey::from_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so larger text is refused before the cast.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(std::string("the private key is too large"));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr;
  ERR_clear_error();  // OpenSSL's queue is per thread; leave nothing behind for unrelated code to trip on
  if (!raw) return fail(std::string("the private key is not an unencrypted PEM private key"));
  // From here the key is freed on every return path.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (!EVP_PKEY_is_a(raw, "RSA")) return fail(std::string("the private key is not an RSA key"));
  return RsaKey(std::move(key));
}

Expected<std::string, std::string> RsaKey::sign_jwt(std::string_view header_json,
                                                    std::string_view claims_json) const {
  std::string signing_input = base64url(header_json);
  signing_input += '.';
  signing_input += base64url(claims_json);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // The first EVP_DigestSign call passes no buffer and only reports the largest signature length.
  // The second call writes the signature and updates length to its real size, which is the length
  // that gets encoded.
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                           signing_input.size()) == 1;
  std::vector<unsigned char> signature(length);
  ok = ok && EVP_DigestSign(ctx.get(), signature.data(), &length,
                            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  ERR_clear_error();
  if (!ok) return fail(std::string("signing the token request with the private key failed"));
  signing_input += '.';
  signing_input += base64url(std::string_view(reinterpret_cast<const char*>(signature.data()), length));
  return signing_input;
}

}  // namespace norvane::auth
