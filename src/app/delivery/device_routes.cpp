// The pairing code and the device session token leave this file only in the
// answer to the one who asked for them; the database keeps their digests.
#include "app/delivery/device_routes.h"

#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "app/delivery/device_store.h"
#include "app/identity/session_store.h"
#include "app/identity/user.h"
#include "core/ids.h"
#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::chrono::seconds kPairingCodeLifetime{600};
constexpr std::chrono::seconds kDeviceSessionLifetime = std::chrono::hours(24 * 365);
constexpr std::size_t kMaxDeviceNameChars = 120;
constexpr std::size_t kMaxPushTokenBytes = 4096;
constexpr std::size_t kMaxDiagnosticsBytes = 8192;

constexpr const char* kMsgNameRequired = "Укажите имя устройства";
constexpr const char* kMsgPairMode = "Mode: websocket, fcm или apns";
constexpr const char* kMsgNoAPNs = "APNs не настроен на сервере";
constexpr const char* kMsgNoFCMPairing = "FCM не настроен на сервере";
constexpr const char* kMsgCodeInvalid = "Код истёк или уже использован";
constexpr const char* kMsgPayloadTooLarge = "Payload too large";
constexpr const char* kMsgInvalidMode = "Invalid mode";
constexpr const char* kMsgNoFCMReport = "FCM unavailable";
constexpr const char* kMsgBadAPNsToken = "Некорректный APNs device token";
// PostgreSQL text and jsonb cannot hold NUL, so such values are refused
// rather than failing the write.
constexpr const char* kMsgBadPushToken = "Некорректный push token";
constexpr const char* kMsgBadDiagnostics = "Некорректный объект diagnostics";

struct PairRequest {
  std::string code;
  std::string name;
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(PairRequest, (), (code, name, mode))

struct DeviceReport {
  std::string push_token;
  std::string mode;
  std::optional<json::object> diagnostics;  // absent: stored as JSON null
};
BOOST_DESCRIBE_STRUCT(DeviceReport, (), (push_token, mode, diagnostics))

bool knownMode(std::string_view mode) {
  return mode == device_mode::kWebSocket || mode == device_mode::kFCM || mode == device_mode::kAPNs;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// APNs device tokens are hexadecimal, 32 to 256 digits.
bool validAPNsToken(std::string_view token) {
  if (token.size() < 32 || token.size() > 256) return false;
  for (char c : token) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool holdsNul(const json::value& v) {
  if (v.is_string()) return holdsNul(std::string_view(v.get_string()));
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (holdsNul(item)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      if (holdsNul(std::string_view(kv.key())) || holdsNul(kv.value())) return true;
    }
  }
  return false;
}

// A path segment that can name a row: PostgreSQL text holds neither NUL nor
// invalid UTF-8, and no id contains them.
bool usableId(std::string_view id) { return !holdsNul(id) && toValidUTF8(id) == id; }

std::string pairingLink(std::string_view publicURL, std::string_view code) {
  // The public URL goes in exactly as configured, unescaped: the apps read
  // the link with this same rule.
  std::string link = "ravenly://pair?server=";
  link += publicURL;
  link += "&code=";
  link += code;
  return link;
}

}  // namespace

void DeviceRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("POST /v1/pairing", Access::NotViewer,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               pairing(req, res, caller);
             });
  routes.add("POST /v1/devices/pair",
             [this](http::Request& req, http::Response& res) { pairDevice(req, res); });
  routes.add("GET /v1/devices", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               std::optional<std::string_view> owner;
               if (!caller.isAdmin()) owner = caller.userId;
               db::Autocommit db(pool_, req.ctx);
               respond(res, 200, DeviceStore::list(db, caller.workspaceId, owner));
             });
  routes.add("DELETE /v1/devices/{id}", Access::SignedIn,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               revokeDevice(req, res, caller);
             });
  routes.add("PATCH /v1/device", Access::Device,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               updateDevice(req, res, caller);
             });
}

void DeviceRoutes::pairing(http::Request& req, http::Response& res, const Caller& caller) {
  std::string code = newID("pair_");
  Time expiresAt;
  {
    // The code is the way to a long-lived device credential: it exists
    // exactly when its audit row does.
    db::Tx tx(pool_, req.ctx);
    expiresAt = DeviceStore::createPairingCode(tx, hash(code), caller.workspaceId, caller.userId,
                                               kPairingCodeLifetime);
    AuditLog::record(tx, caller.workspaceId, caller.userId, "pairing.created", caller.userId);
    tx.commit();
  }
  json::object out;
  out["code"] = code;
  out["server_url"] = config_.publicURL;
  out["expires_at"] = formatTime(expiresAt);
  out["link"] = pairingLink(config_.publicURL, code);
  respondJSON(res, 201, out);
}

void DeviceRoutes::pairDevice(http::Request& req, http::Response& res) {
  PairRequest in;
  decode(req, in);
  // clean trims Unicode white space, so a name of spaces alone is empty here.
  std::string name = clean(in.name, kMaxDeviceNameChars);
  if (name.empty()) throw ApiError(400, kMsgNameRequired);
  std::string mode = in.mode.empty() ? std::string(device_mode::kWebSocket) : in.mode;
  if (!knownMode(mode)) throw ApiError(400, kMsgPairMode);
  if (mode == device_mode::kAPNs && !providers_.apns) throw ApiError(400, kMsgNoAPNs);
  if (mode == device_mode::kFCM && !providers_.fcm) throw ApiError(400, kMsgNoFCMPairing);

  std::string deviceId = newID("dev_");
  std::string token = newID("ses_");
  User user;
  Time createdAt;
  {
    // Any refusal below rolls the code's deletion back: it stays usable
    // until it expires.
    db::Tx tx(pool_, req.ctx);
    auto owner = DeviceStore::takePairingCode(tx, hash(in.code));
    if (!owner) throw ApiError(401, kMsgCodeInvalid);
    if (!owner->user) throw ApiError(403, kMsgForbidden);
    user = std::move(*owner->user);
    createdAt = DeviceStore::insert(tx, deviceId, user.workspace_id, user.id, name, mode);
    SessionStore::create(tx, hash(token), user.workspace_id, user.id, deviceId,
                         kDeviceSessionLifetime);
    tx.commit();
  }
  audit_.recordCommitted(req.ctx, Caller{.userId = user.id, .workspaceId = user.workspace_id},
                         "device.paired", deviceId);
  user.device_id = deviceId;
  json::object out;
  out["token"] = token;
  out["device_id"] = deviceId;
  out["user"] = json::encode(user);
  // The session counts from the same transaction start as the device.
  out["expires_at"] = formatTime(createdAt + kDeviceSessionLifetime);
  respondJSON(res, 201, out);
}

void DeviceRoutes::revokeDevice(http::Request& req, http::Response& res, const Caller& caller) {
  std::string id(req.param("id"));
  if (!usableId(id)) throw ApiError(404, kMsgNotFound);
  std::optional<std::string_view> owner;
  if (!caller.isAdmin()) owner = caller.userId;
  {
    db::Tx tx(pool_, req.ctx);
    if (!DeviceStore::revoke(tx, id, caller.workspaceId, owner)) {
      throw ApiError(404, kMsgNotFound);
    }
    tx.commit();
  }
  audit_.recordCommitted(req.ctx, caller, "device.revoked", id);
  respondJSON(res, 200, json::object{{"ok", true}});
}

void DeviceRoutes::updateDevice(http::Request& req, http::Response& res, const Caller& caller) {
  DeviceReport in;
  decode(req, in);
  json::value diagnostics = in.diagnostics ? json::value(std::move(*in.diagnostics)) : nullptr;
  if (in.push_token.size() > kMaxPushTokenBytes ||
      json::serialize(diagnostics).size() > kMaxDiagnosticsBytes) {
    throw ApiError(400, kMsgPayloadTooLarge);
  }
  if (!knownMode(in.mode)) throw ApiError(400, kMsgInvalidMode);
  if (in.mode == device_mode::kAPNs && !providers_.apns) throw ApiError(400, kMsgNoAPNs);
  if (in.mode == device_mode::kFCM && !providers_.fcm) throw ApiError(400, kMsgNoFCMReport);
  if (in.mode == device_mode::kAPNs && !validAPNsToken(in.push_token)) {
    throw ApiError(400, kMsgBadAPNsToken);
  }
  if (holdsNul(in.push_token)) throw ApiError(400, kMsgBadPushToken);
  if (holdsNul(diagnostics)) throw ApiError(400, kMsgBadDiagnostics);

  db::Autocommit db(pool_, req.ctx);
  if (!DeviceStore::report(db, caller.deviceId, caller.workspaceId, in.push_token, in.mode,
                           diagnostics)) {
    // Revoked after this request was authenticated: its session is gone.
    throw ApiError(401, kMsgSignIn);
  }
  respondJSON(res, 200, json::object{{"ok", true}});
}

}  // namespace ravenly
