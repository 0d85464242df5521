/*
 * Seals connector credentials with AES-256-GCM and opens them again. They are serialised to JSON
 * and encrypted into one blob: format byte, nonce, ciphertext, tag. The source id and origin are
 * authenticated along with it but not stored in it, so the caller must supply the same values to
 * open it. Both decrypt methods share one routine and differ in the format byte they expect and
 * the data they bind. Nothing decrypted is parsed before the tag has been verified.
 */
#include "app/connectors/connector_credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "core/ids.h"
#include "core/json.h"

namespace ravenly {
namespace {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Throws when OpenSSL returns null, so callers use the context without checking it.
CipherContext newContext() {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Plaintext that held a secret is wiped before its memory is given back.
struct Wiped {
  std::string text;
  // Runs on a normal return and during unwinding alike. It wipes the buffer held at that moment,
  // so text is given its full size once and not grown later.
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// What a blob of the current format is bound to. Neither part can hold a
// NUL byte, so the pair is read back one way only.
std::string boundTo(std::string_view sourceId, std::string_view origin) {
  // Without the separator, id "ab" with origin "c" and id "a" with origin "bc" would both give
  // "abc".
  std::string associated(sourceId);
  associated += '\0';
  associated += origin;
  return associated;
}

}  // namespace

CredentialCipher::CredentialCipher(std::string key) : key_(std::move(key)) {}

CredentialCipher::~CredentialCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string CredentialCipher::encrypt(std::string_view sourceId, std::string_view origin,
                                      const AlertmanagerCredentials& credentials) const {
  if (!hasKey()) throw CredentialError(kMsgKeyNotConfigured);
  Wiped plain{json::serialize(json::encode(credentials))};
  std::string associated = boundTo(sourceId, origin);

  // Sized once, because nonce and out point into this buffer and a later resize could leave them
  // dangling. GCM ciphertext is as long as its plaintext: 40 bytes of JSON need 1 + kNonceBytes +
  // 40 + kTagBytes.
  std::string blob(1 + kNonceBytes + plain.text.size() + kTagBytes, '\0');
  blob[0] = char(kFormat);
  unsigned char* nonce = bytes(blob) + 1;
  // A nonce must never repeat under one key: fresh random bytes every time.
  randomBytes(nonce, kNonceBytes);
  unsigned char* out = nonce + kNonceBytes;

  auto ctx = newContext();
  int length = 0;
  int total = 0;
  // The order matters: the cipher is chosen, then the nonce length, and only then are key and
  // nonce given. An update with a null output feeds the associated data, which must come before
  // the plaintext.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(associated), int(associated.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), out, &length, bytes(plain.text), int(plain.text.size())) != 1) {
    throw std::runtime_error("AES-256-GCM encryption failed");
  }
  // The last update overwrote the length from the associated data, so this is the ciphertext size
  // alone.
  total = length;
  // The tag exists only after the final step. That step adds no bytes in GCM, so the tag fills
  // exactly the last kTagBytes of the blob.
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out + total + length) !=
          1) {
    throw std::runtime_error("AES-256-GCM encryption failed");
  }
  return blob;
}

AlertmanagerCredentials CredentialCipher::decrypt(std::string_view sourceId,
                                                  std::string_view origin,
                                                  std::string_view blob) const {
  return open(kFormat, boundTo(sourceId, origin), blob);
}

AlertmanagerCredentials CredentialCipher::decryptSourceBound(std::string_view sourceId,
                                                             std::string_view blob) const {
  // The older format binds the source id alone, with no separator or origin.
  return open(kSourceBoundFormat, sourceId, blob);
}

AlertmanagerCredentials CredentialCipher::open(unsigned char format, std::string_view associated,
                                               std::string_view blob) const {
  // An empty blob means no credentials are stored. It is handled before the key check, so it needs
  // no key.
  if (blob.empty()) return {};
  if (!hasKey()) throw CredentialError(kMsgKeyUnavailable);
  // The size check must come before the slicing below, whose unsigned subtraction would wrap on a
  // shorter blob.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(blob[0]) != format) {
    throw CredentialError(kMsgSecretFormat);
  }
  std::string_view nonce = blob.substr(1, kNonceBytes);
  std::string_view sealed = blob.substr(1 + kNonceBytes, blob.size() - 1 - kNonceBytes - kTagBytes);
  // Copied because the control call that sets the tag takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagBytes));

  Wiped plain{std::string(sealed.size(), '\0')};
  auto ctx = newContext();
  int length = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(associated), int(associated.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain.text), &length, bytes(sealed), int(sealed.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), bytes(tag)) != 1) {
    throw CredentialError(kMsgSecretUndecryptable);
  }
  int tail = 0;
  // The tag is checked here: another key, another source or origin, or a
  // changed byte all end the same way.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain.text) + length, &tail) != 1) {
    throw CredentialError(kMsgSecretUndecryptable);
  }

  // Up to this point the plaintext was unverified; from here on it is authenticated.
  AlertmanagerCredentials credentials;
  try {
    json::value document = json::parse(plain.text);
    if (!document.is_object() || !json::decodeInto(document, credentials)) {
      throw CredentialError(kMsgSecretCorrupt);
    }
  } catch (const CredentialError&) {
    throw;
  } catch (const std::exception&) {
    // Parser errors are replaced by a fixed message, since load hands the text of a
    // CredentialError on to ApiError.
    throw CredentialError(kMsgSecretCorrupt);
  }
  return credentials;
}

}  // namespace ravenly
