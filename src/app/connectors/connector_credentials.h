#pragma once
// The credentials of a source's connector (a bearer token or a Basic auth
// password), sealed with AES-256-GCM under the installation's integration
// key. A database dump or a replicated copy of `sources` only ever holds the
// sealed blob. The blob is bound, as additional data, to its source and to
// the origin (scheme, host and port) of the connector's URL: copied onto
// another source, or left on a source whose address was changed, it does
// not open, so a token can only ever reach the address it was entered for.
//
// Blob layout: a format byte, a fresh 12-byte nonce, then the ciphertext of
// the credentials JSON followed by its 16-byte tag. Format 2 has the
// additional data "<source id> NUL <origin>". Format 1, written before
// blobs were bound to their address, has the source id alone; such a blob
// is opened only to be sealed again (once, at start) and never used as it
// is. An empty blob means no credentials.
#include <boost/describe.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ravenly {

struct AlertmanagerCredentials {
  std::string token;     // bearer token
  std::string password;  // Basic auth password

  bool omitField(std::string_view field) const {
    return (field == "token" && token.empty()) || (field == "password" && password.empty());
  }
};
BOOST_DESCRIBE_STRUCT(AlertmanagerCredentials, (), (token, password))

inline constexpr const char* kMsgKeyNotConfigured = "ключ шифрования интеграций не настроен";
inline constexpr const char* kMsgKeyUnavailable = "ключ шифрования интеграций недоступен";
inline constexpr const char* kMsgSecretFormat = "неизвестный формат секрета интеграции";
inline constexpr const char* kMsgSecretUndecryptable = "не удалось расшифровать секрет интеграции";
inline constexpr const char* kMsgSecretCorrupt = "повреждён секрет интеграции";

// Credentials that cannot be sealed or opened; the text is one of the
// messages above, shown to the administrator as it is.
struct CredentialError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CredentialCipher {
 public:
  // `key`: the 32 decoded bytes of RAVENLY_INTEGRATION_SECRET_KEY, or empty
  // when the installation has none (then nothing can be sealed or opened).
  explicit CredentialCipher(std::string key);
  ~CredentialCipher();  // wipes the key
  CredentialCipher(const CredentialCipher&) = delete;
  CredentialCipher& operator=(const CredentialCipher&) = delete;

  bool hasKey() const { return key_.size() == kKeyBytes; }

  // Seals the credentials for `sourceId` at `origin` (connectorOrigin of
  // its URL). Throws CredentialError without a key.
  std::string encrypt(std::string_view sourceId, std::string_view origin,
                      const AlertmanagerCredentials& credentials) const;

  // Opens a blob sealed for `sourceId` at `origin`; an empty blob gives
  // empty credentials. Throws CredentialError: no key, an unknown format
  // (the first one included) or a blob too short, a failed authentication
  // (another key, source or origin, altered bytes), or a plaintext that is
  // not the credentials JSON.
  AlertmanagerCredentials decrypt(std::string_view sourceId, std::string_view origin,
                                  std::string_view blob) const;

  // Opens a blob of the first format, bound to `sourceId` alone, so that it
  // can be sealed again for its origin. Throws as decrypt.
  AlertmanagerCredentials decryptSourceBound(std::string_view sourceId,
                                             std::string_view blob) const;

  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 12;
  static constexpr std::size_t kTagBytes = 16;
  static constexpr unsigned char kFormat = 2;
  static constexpr unsigned char kSourceBoundFormat = 1;

 private:
  AlertmanagerCredentials open(unsigned char format, std::string_view associated,
                               std::string_view blob) const;

  std::string key_;
};

}  // namespace ravenly
