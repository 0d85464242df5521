#pragma once
// The registry of hosted workspaces (`cloud_accounts`): one row per
// workspace made by hosted sign-up; its row count is what the capacity
// counts.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "db/transaction.h"

namespace ravenly {

class CloudStore {
 public:
  // Serialises every sign-up of the installation until `tx` ends, across
  // all processes, so the capacity test and the inserts are one step.
  static void lockSignups(db::Tx& tx);
  static std::int64_t countAccounts(db::Executor& db);
  static void insertAccount(db::Executor& db, std::string_view workspaceId);

  struct Account {
    std::string workspaceId;
    std::string name;
    Time serverTime{};  // the database's clock
    BOOST_DESCRIBE_CLASS(Account, (), (workspaceId, name, serverTime), (), ())
  };
  // The hosted workspace, found through its registration; nothing when the
  // workspace has none.
  static std::optional<Account> account(db::Executor& db, std::string_view workspaceId);

  // The document of the workspace's newest test incident, if any.
  static std::optional<boost::json::value> latestTest(db::Executor& db,
                                                      std::string_view workspaceId);
};

}  // namespace ravenly
