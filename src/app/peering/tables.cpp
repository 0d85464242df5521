#include "app/peering/tables.h"

namespace ravenly {
namespace {

constexpr std::string_view kId[] = {"id"};
constexpr std::string_view kTokenHash[] = {"token_hash"};
constexpr std::string_view kEventKey[] = {"source_id", "event_id"};
constexpr std::string_view kUserId[] = {"user_id"};
constexpr std::string_view kSiteId[] = {"site_id"};
// The key the cluster shared before every site had its own: kept here only
// for members that do not know this site's verifier yet, never handed on.
constexpr std::string_view kClusterKeys[] = {"key", "previous_key"};

}  // namespace

const std::array<PeerTable, 19> kPeerTables{{
    {"workspaces", kId},
    {"users", kId},
    {"devices", kId},
    {"sessions", kTokenHash},
    {"pairing_codes", kTokenHash},
    {"sources", kId},
    {"rules", kId},
    {"invites", kId},
    {"alerts", kId},
    {"events", kEventKey},
    {"timeline", kId},
    {"deliveries", kId},
    {"notification_contacts", kUserId},
    {"phone_notifications", kId},
    {"operations_records", kId},
    {"alert_comments", kId},
    {"audit", kId},
    {"peer_sites", kSiteId},
    {"peer_cluster", kId, kClusterKeys},
}};

const PeerTable* findPeerTable(std::string_view name) {
  for (const auto& table : kPeerTables) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

void dropLocalColumns(const PeerTable& table, json::value& row) {
  json::object* columns = row.if_object();
  if (!columns) return;
  for (std::string_view column : table.local) columns->erase(column);
}

}  // namespace ravenly
