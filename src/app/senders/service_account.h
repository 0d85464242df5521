#pragma once
// OAuth 2.0 access tokens for a Google service account (the JWT bearer
// grant): an RS256 assertion signed with the account's key is exchanged at
// the credentials file's `token_uri`, and each token is reused until shortly
// before it expires.
#include <mutex>
#include <string>
#include <string_view>

#include "app/senders/jwt.h"
#include "core/clock.h"
#include "core/context.h"
#include "http/client.h"

namespace ravenly {

inline constexpr std::string_view kFCMScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";

struct ServiceAccount {
  std::string projectId;
  std::string clientEmail;
  std::string privateKeyId;
  std::string tokenURI;
  PrivateKey key;
};

// Reads a credentials file in the JSON form Google issues. Throws
// std::runtime_error for an unreadable file, JSON that is not a service
// account's credentials (wrong `type`, no usable RSA `private_key`), and
// "FCM project_id required" when `project_id` is empty.
ServiceAccount loadServiceAccount(const std::string& path);

class ServiceAccountTokens {
 public:
  // `client` fetches the tokens (15-second limit).
  ServiceAccountTokens(ServiceAccount account, std::string scope, http::Client& client,
                       const Clock& clock);

  const ServiceAccount& account() const { return account_; }

  // A valid access token. Throws std::runtime_error whose text says why
  // none could be had ("oauth2: ...").
  std::string token(const Context& ctx);

 private:
  ServiceAccount account_;
  std::string scope_;
  http::Client& client_;
  const Clock& clock_;

  std::mutex mutex_;  // guards token_ and expiry_
  std::string token_;
  Time expiry_{};
};

}  // namespace ravenly
