#pragma once
// The real App over a fresh database for the connector and source-silence
// endpoints: an administrator from the first set-up, a responder and a
// viewer signed in, an Alertmanager source with its intake token, and a
// second workspace whose objects must stay out of reach.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/ids.h"
#include "core/json.h"
#include "support/api.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly::testing_connectors {

using test::expect;
using test::HttpResponse;
using test::Member;
using test::str;
using test::TestApp;
using Headers = std::map<std::string, std::string>;

// 32 bytes as 64 hexadecimal digits.
inline const std::string kIntegrationKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr const char* kPassword = "correct-horse-battery";
inline constexpr const char* kOtherWorkspace = "ws_other";
inline constexpr const char* kOtherSource = "srcid_other";

inline std::string body(const json::value& v) { return json::serialize(v); }

// A credential blob in the stored layout (format byte, 12-byte nonce,
// AES-256-GCM ciphertext and tag) around any plaintext, sealed with `key`
// and the associated data `aad`: what an older or a damaged writer could
// have left.
inline std::string sealRaw(const std::string& key, char format, const std::string& aad,
                           const std::string& plain) {
  std::string nonce(12, 'n');
  std::string out(plain.size() + 16, '\0');
  auto u = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };
  auto c = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, c(key), c(nonce));
  EVP_EncryptUpdate(ctx, nullptr, &n, c(aad), int(aad.size()));
  EVP_EncryptUpdate(ctx, u(out), &n, c(plain), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, u(out) + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, u(out) + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return std::string(1, format) + nonce + out;
}

// The first format: bound to the source id alone.
inline std::string sealSourceBound(const std::string& key, const std::string& sourceId,
                                   const std::string& plain) {
  return sealRaw(key, '\x01', sourceId, plain);
}

// The current format: bound to the source id and the origin of its URL.
inline std::string sealForOrigin(const std::string& key, const std::string& sourceId,
                                 const std::string& origin, const std::string& plain) {
  return sealRaw(key, '\x02', sourceId + std::string(1, '\0') + origin, plain);
}

class ConnectorsAppTest : public ::testing::Test {
 protected:
  // `adjust` changes the configuration before the App is built.
  void start(const std::function<void(Config&)>& adjust = {}) {
    server_ = std::make_unique<TestApp>([&](Config& c) {
      c.integrationSecretKey = kIntegrationKey;
      if (adjust) adjust(c);
    });
    auto client = server_->client();
    auto installation =
        test::setUpInstallation(client, {.name = "Anna Admin", .password = kPassword});
    admin_.token = installation.token;
    admin_.name = "Anna Admin";
    admin_.id = installation.userId;
    workspace_ = installation.workspaceId;
    responder_ = member("responder", "Rita Responder");
    viewer_ = member("viewer", "Vera Viewer");

    auto created = expect(201, call("POST", "/v1/sources", admin_.token,
                                    R"({"name":"Alertmanager","kind":"alertmanager"})"))
                       .json();
    sourceId_ = str(created.at("source").at("id"));
    intakeToken_ = str(created.at("token"));

    sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Other')", kOtherWorkspace);
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ($1, $2, 'Other', 'alertmanager', $3, 'hint')",
        kOtherSource, kOtherWorkspace, hash(kOtherSource));
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return server_->pool().exec(Context(), query, args...);
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& payload = {}) {
    Headers headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return server_->client().request(method, target, payload, headers);
  }

  // A member of the main workspace with `role`, signed in with a browser
  // session.
  Member member(const std::string& role, const std::string& name) {
    auto client = server_->client();
    return test::addMember(client, admin_.token,
                           {.role = role, .name = name, .password = kPassword});
  }

  // PUT of the source's connector by the administrator.
  HttpResponse configure(const json::object& connector, const std::string& sourceId = {}) {
    return call("PUT", "/v1/sources/" + (sourceId.empty() ? sourceId_ : sourceId) + "/alertmanager",
                admin_.token, body(connector));
  }

  std::unique_ptr<TestApp> server_;
  Member admin_;
  Member responder_;
  Member viewer_;
  std::string workspace_;
  std::string sourceId_;
  std::string intakeToken_;
};

}  // namespace ravenly::testing_connectors
