#pragma once
// Signed JSON Web Tokens for the push providers, with OpenSSL doing all the
// cryptography: ES256 for the APNs provider token, RS256 for the OAuth 2.0
// assertion of a Google service account.
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ravenly {

// A private key owned by OpenSSL.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(EVP_PKEY* key);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// The APNs signing key: the first PEM block of `pem`, an unencrypted PKCS #8
// private key on P-256. Throws std::runtime_error with "invalid APNs private
// key PEM" (no PEM block), "invalid APNs private key" (not PKCS #8) or "APNs
// requires P-256 key".
PrivateKey parseAPNsKey(std::string_view pem);

// A service account's RSA key, PEM in PKCS #8 or PKCS #1 form. Throws
// std::runtime_error naming what is wrong.
PrivateKey parseRSAKey(std::string_view pem);

enum class JWTAlgorithm { ES256, RS256 };

// base64url(header) "." base64url(claims) "." base64url(signature), the
// objects serialised with their keys in the order given. ES256 writes the
// signature as r then s, 32 big-endian bytes each. Throws std::runtime_error
// when signing fails.
std::string signJWT(JWTAlgorithm algorithm, const PrivateKey& key, const json::object& header,
                    const json::object& claims);

}  // namespace ravenly
