/*
 * Serves a paired device over HTTP: it polls for due deliveries, rereads one by id, reports
 * receipts, or upgrades to a WebSocket. Handlers take workspace and device from the authenticated
 * Caller, never from the request, so a device reaches only its own rows. Refusals are thrown as
 * ApiError before anything is written. Polling and receipts end here, while an accepted socket is
 * handed to DeviceChannel.
 */
#include "app/delivery/device_channel_routes.h"

#include <boost/describe.hpp>
#include <chrono>
#include <string>

#include "core/text.h"
#include "db/transaction.h"

namespace ravenly {
namespace {

constexpr std::string_view kPollChannel = "https";
constexpr std::string_view kReceived = "received";
constexpr std::string_view kDisplayed = "displayed";

constexpr const char* kMsgReceiptKind = "Receipt kind: received или displayed";
constexpr const char* kMsgReceivedFirst = "received receipt required before displayed";
constexpr const char* kMsgUpgradeRequired = "WebSocket upgrade required";

struct ReceiptRequest {
  std::string delivery_id;
  std::string kind;
};
// The JSON field names come from this list, so a new member must be added here as well.
BOOST_DESCRIBE_STRUCT(ReceiptRequest, (), (delivery_id, kind))

// The host[:port] of an Origin value; "" for anything that is not a URL
// with a host (such as "null").
std::string_view originAuthority(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  // Without a path, query or fragment find_first_of gives npos and the whole rest is kept:
  // "host:8443/a" and "host:8443" both yield "host:8443".
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Browsers name the page that opens a WebSocket in Origin; only a page
// served under the same host may use a device session here. Apps send no
// Origin at all.
bool sameOrigin(const http::Request& req) {
  if (!req.headers.has("Origin")) return true;
  std::string_view authority = originAuthority(trimSpace(req.header("Origin")));
  // The port counts but the scheme does not: "host:8443" differs from "host". The emptiness test
  // keeps an Origin of "null" from matching an empty Host.
  return !authority.empty() && equalFoldASCII(authority, trimSpace(req.header("Host")));
}

// Parses each stored payload so the answer nests JSON values instead of quoted strings; no rows
// give an empty array.
json::value payloads(const std::vector<ClaimedDelivery>& rows) {
  json::array out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(json::parse(row.payload));
  return out;
}

}  // namespace

std::vector<ClaimedDelivery> pending(db::Executor& db, std::string_view channel,
                                     const Caller& caller) {
  auto rows = ChannelStore::claim(db, caller.workspaceId, caller.deviceId, channel);
  // Runs even when nothing was due, so an idle poll still counts as contact.
  ChannelStore::markSeen(db, caller.workspaceId, caller.deviceId);
  return rows;
}

// The handlers capture this, so the object must outlive the routes.
void DeviceChannelRoutes::registerRoutes(ApiRoutes& routes) {
  routes.add("GET /v1/deliveries", Access::Device,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               deviceDeliveries(req, res, caller);
             });
  routes.add("GET /v1/deliveries/{id}", Access::Device,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               getDelivery(req, res, caller);
             });
  routes.add("POST /v1/receipts", Access::Device,
             [this](http::Request& req, http::Response& res, const Caller& caller) {
               receipt(req, res, caller);
             });
  // The socket outlives the request: no deadline of its own.
  routes.add(
      "GET /v1/ws", Access::Device,
      [this](http::Request& req, http::Response& res, const Caller& caller) {
        websocket(req, res, caller);
      },
      http::RouteOptions{.timeout = std::chrono::milliseconds(0)});
}

void DeviceChannelRoutes::deviceDeliveries(http::Request& req, http::Response& res,
                                           const Caller& caller) {
  db::Autocommit db(pool_, req.ctx);
  auto rows = pending(db, kPollChannel, caller);
  // Metrics are optional; an empty poll reports zero rows.
  if (ServerMetrics* metrics = channel_.options().metrics) {
    metrics->deliveryHandedOver(DeliveryChannel::Poll, rows.size());
  }
  respondJSON(res, 200, payloads(rows));
}

// A plain lookup: unlike a poll it neither claims the delivery nor stamps the device as seen.
void DeviceChannelRoutes::getDelivery(http::Request& req, http::Response& res,
                                      const Caller& caller) {
  std::string id(req.param("id"));
  // No delivery id holds NUL or invalid UTF-8, and PostgreSQL could not take it.
  if (!isStorableText(id)) throw ApiError(404, kMsgNotFound);
  db::Autocommit db(pool_, req.ctx);
  auto delivery = ChannelStore::find(db, caller.workspaceId, caller.deviceId, id);
  if (!delivery) throw ApiError(404, kMsgNotFound);
  respondJSON(res, 200, *delivery);
}

void DeviceChannelRoutes::receipt(http::Request& req, http::Response& res, const Caller& caller) {
  ReceiptRequest in;
  decode(req, in);
  if (in.kind != kReceived && in.kind != kDisplayed) throw ApiError(400, kMsgReceiptKind);
  if (!isStorableText(in.delivery_id)) throw ApiError(404, kMsgNotFound);
  db::Tx tx(pool_, req.ctx);
  auto target =
      ChannelStore::lockForReceipt(tx, caller.workspaceId, caller.deviceId, in.delivery_id);
  // Throwing before commit rolls the transaction back.
  if (!target) throw ApiError(404, kMsgNotFound);
  // Displayed on a fresh delivery gets 400; after received it is marked, and a second displayed
  // skips both updates.
  if (in.kind == kDisplayed && !target->received) throw ApiError(400, kMsgReceivedFirst);
  // A repeated receipt changes nothing and still succeeds.
  if (in.kind == kReceived && !target->received) ChannelStore::markReceived(tx, in.delivery_id);
  // The mark calls take only the delivery id, so the ownership check rests on the lookup above.
  if (in.kind == kDisplayed && !target->displayed) ChannelStore::markDisplayed(tx, in.delivery_id);
  // Commits before answering, so the device sees ok only for a stored receipt.
  tx.commit();
  respondJSON(res, 200, json::object{{"ok", true}});
}

void DeviceChannelRoutes::websocket(http::Request& req, http::Response& res, const Caller& caller) {
  if (!req.isWebSocketUpgrade()) throw ApiError(426, kMsgUpgradeRequired);
  if (!sameOrigin(req)) throw ApiError(403, kMsgForbidden);
  res.upgrade = channel_.accept(caller);
}

}  // namespace ravenly
