/*
 * Loads private keys from PEM text and signs JSON Web Tokens with them through OpenSSL. The two
 * parsers each admit one kind of key, and signJWT joins the encoded header and claims, signs that
 * text with SHA-256 and appends the signature. signJWT does not compare the algorithm with the
 * key, so the caller must pair ES256 with a P-256 key. Failed OpenSSL calls are mostly followed by
 * clearing the thread's error queue, so that old entries do not surface in a later, unrelated
 * call.
 */
#include "app/senders/jwt.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

#include "core/encoding.h"

namespace ravenly {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio memoryBio(std::string_view text) {
  // The BIO reads the caller's memory without copying it, so the text must outlive the returned
  // object.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

// Keys given as text must never make OpenSSL ask for a pass phrase on the
// terminal; an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

std::string signatureBytes(const PrivateKey& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("JWT signing could not start");
  }
  std::size_t length = 0;
  auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // With no output buffer this call only reports the largest size the signature can have; the next
  // call produces it.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("JWT signing failed");
  }
  std::string out(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, data,
                     input.size()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("JWT signing failed");
  }
  // A DER-encoded ECDSA signature varies in length and is often shorter than the maximum, so the
  // unused tail has to go before the bytes are parsed or encoded.
  out.resize(length);
  return out;
}

// OpenSSL writes ECDSA signatures as DER; JWS wants r and s as two
// fixed-width big-endian numbers.
std::string rawECDSA(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) throw std::runtime_error("JWT signing failed");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig` and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Pads each number on the left with zeros to 32 bytes, r in bytes 0 to 31 and s in 32 to 63. An
  // r that needs only 31 bytes gets one leading zero; a number too large for its half fails the
  // check.
  if (BN_bn2binpad(r, bytes, 32) != 32 || BN_bn2binpad(s, bytes + 32, 32) != 32) {
    throw std::runtime_error("JWT signing failed");
  }
  return out;
}

}  // namespace

// Takes ownership of the key; the caller must not free it.
PrivateKey::PrivateKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

PrivateKey parseAPNsKey(std::string_view pem) {
  Bio bio = memoryBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    throw std::runtime_error("invalid APNs private key PEM");
  }
  // Whatever the block's label, its bytes must be a PKCS #8 private key.
  const unsigned char* p = data;
  // Decoding advances `p`, which is why `data` keeps the start of the buffer for the later free.
  // Everything but the key is released before the result is checked, so the throw below leaks
  // nothing.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length);
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!key) {
    ERR_clear_error();
    throw std::runtime_error("invalid APNs private key");
  }
  // Owned from here on, so the key is freed if the curve check throws.
  PrivateKey owned(key);
  char group[64] = {0};
  std::size_t groupLength = 0;
  // The type is tested first, so the group name is asked only of EC keys. "prime256v1" is
  // OpenSSL's name for P-256, the curve ES256 requires and the one whose numbers fit rawECDSA's
  // 32-byte halves.
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &groupLength) != 1 ||
      std::string_view(group, groupLength) != "prime256v1") {
    ERR_clear_error();
    throw std::runtime_error("APNs requires P-256 key");
  }
  return owned;
}

PrivateKey parseRSAKey(std::string_view pem) {
  Bio bio = memoryBio(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  if (!key) {
    ERR_clear_error();
    throw std::runtime_error("private key is not a PEM-encoded PKCS #8 or PKCS #1 key");
  }
  PrivateKey owned(key);
  // The PEM reader accepts other key types too, such as EC, so the type needs its own check.
  if (!EVP_PKEY_is_a(key, "RSA")) throw std::runtime_error("private key is not an RSA key");
  return owned;
}

std::string signJWT(JWTAlgorithm algorithm, const PrivateKey& key, const json::object& header,
                    const json::object& claims) {
  if (!key) throw std::runtime_error("JWT signing without a key");
  std::string input = base64URLEncode(json::serialize(header));
  input += '.';
  input += base64URLEncode(json::serialize(claims));
  std::string signature = signatureBytes(key, input);
  // Only ECDSA needs converting; an RSA signature goes into the token as OpenSSL wrote it.
  if (algorithm == JWTAlgorithm::ES256) signature = rawECDSA(signature);
  input += '.';
  input += base64URLEncode(signature);
  return input;
}

}  // namespace ravenly
