#pragma once
// What the sender tests share: a workspace with users, devices and alerts
// on a fresh database, deliveries written as the queue writes them, keys
// made with OpenSSL, and JWT checks against the public half of a key.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/alerts/alert_store.h"
#include "app/delivery/delivery.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "core/json.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace ravenly::test {

using EvpKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline EvpKey makeKey(const char* type, const char* param) {
  EVP_PKEY* key = nullptr;
  if (std::string(type) == "RSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  }
  if (!key) throw std::runtime_error("key generation failed");
  return EvpKey(key, EVP_PKEY_free);
}

// PKCS #8 PEM ("BEGIN PRIVATE KEY").
inline std::string privatePEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

struct JWTParts {
  json::value header;
  json::value claims;
  bool verified = false;
};

// Splits a JWT and checks its signature with the public half of `key`
// (ES256: raw r||s; RS256: PKCS #1 v1.5).
inline JWTParts verifyJWT(const std::string& token, EVP_PKEY* key, bool es256) {
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  JWTParts parts;
  parts.header = json::parse(*base64URLDecode(token.substr(0, dot1)));
  parts.claims = json::parse(*base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  std::string signature = *base64URLDecode(token.substr(dot2 + 1));
  std::string input = token.substr(0, dot2);
  if (es256) {
    if (signature.size() != 64) return parts;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    signature.assign(reinterpret_cast<char*>(der), std::size_t(n));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  parts.verified =
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return parts;
}

class SenderTest : public DatabaseTest {
 protected:
  static constexpr const char* kWorkspace = "ws_main";

  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    sql("INSERT INTO workspaces (id, name) VALUES ($1, $1)", kWorkspace);
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ('src_main', $1, 'Prod', 'generic', 'digest', 'hint')",
        kWorkspace);
    for (const char* user : {"alice", "bob", "carol"}) addUser(user, "responder");
    addUser("vera", "viewer");
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  void addUser(const std::string& id, const std::string& role) {
    sql("INSERT INTO users (id, workspace_id, email, name, role) "
        "VALUES ($1, $2, $1 || '@example.com', $1, $3)",
        id, kWorkspace, role);
  }

  std::string addDevice(const std::string& user, const std::string& name, const std::string& mode,
                        const std::string& pushToken) {
    std::string id = "dev_" + name;
    sql("INSERT INTO devices (id, workspace_id, user_id, name, mode, push_token) "
        "VALUES ($1, $2, $3, $1, $4, $5)",
        id, kWorkspace, user, mode, pushToken);
    return id;
  }

  // An alert stored at revision 1.
  Alert addAlert(const std::string& state = "firing", const std::string& severity = "critical") {
    Alert alert;
    alert.id = newID("alt_");
    alert.source_id = "src_main";
    alert.source_name = "Prod";
    alert.fingerprint = alert.id;
    EXPECT_TRUE(fromWireName(state, alert.state)) << state;
    alert.severity = severity;
    alert.notification_severity = severity;
    alert.title = "Disk full";
    alert.count = 1;
    alert.revision = 1;
    alert.created_at = alert.starts_at = alert.last_seen = ravenly::now();
    saveDocument(alert);
    return alert;
  }

  void saveDocument(const Alert& alert) {
    db::Tx tx(pool(), Context());
    saveAlert(tx, kWorkspace, alert);
    tx.commit();
  }

  // A due delivery of `alert` for `device`, as the queue writes it.
  std::string addDelivery(const Alert& alert, const std::string& device, bool audible,
                          int priority = 0) {
    Delivery payload{.id = newID("del_"),
                     .alert_id = alert.id,
                     .revision = alert.revision,
                     .audible = audible,
                     .alert = encodeAlert(alert)};
    sql("INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, "
        "payload, audible, next_attempt) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, "
        "now() - interval '1 second')",
        payload.id, kWorkspace, alert.id, device, alert.revision, priority, json::encode(payload),
        audible);
    return payload.id;
  }

  // Makes a delivery due again, as if its waiting time had passed.
  void makeDue(const std::string& delivery) {
    sql("UPDATE deliveries SET next_attempt = now() - interval '1 second', lease_until = NULL "
        "WHERE id = $1",
        delivery);
  }

  db::Result delivery(const std::string& id) {
    return sql(
        "SELECT status, attempts, last_error, lease_until IS NULL, apns_accepted_at IS NOT NULL, "
        "round(extract(epoch FROM next_attempt - now()))::bigint FROM deliveries WHERE id = $1",
        id);
  }

  // (kind, actor, device, revision or -1, detail) of the alert's timeline.
  std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, std::string>>
  timelineOf(const std::string& alertId) {
    auto rows =
        sql("SELECT kind, actor, coalesce(device_id, ''), coalesce(revision, -1), detail "
            "FROM timeline WHERE alert_id = $1 ORDER BY id",
            alertId);
    std::vector<std::tuple<std::string, std::string, std::string, std::int64_t, std::string>> out;
    for (int i = 0; i < rows.rows(); ++i) {
      out.emplace_back(rows.text(i, 0), rows.text(i, 1), rows.text(i, 2), rows.int64(i, 3),
                       rows.text(i, 4));
    }
    return out;
  }
};

}  // namespace ravenly::test
