#pragma once
// What validating a record needs to know about its workspace beyond the
// document itself: its members, its other records and its alerts. The store
// answers from the database inside the saving transaction; tests answer from
// memory.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/operations/ops_record.h"
#include "core/json.h"

namespace ravenly {

// A user of the workspace as validation sees it.
struct Member {
  std::string id;
  std::string role;  // "admin", "responder" or "viewer"
  bool disabled = false;
};
BOOST_DESCRIBE_STRUCT(Member, (), (id, role, disabled))

class OpsDirectory {
 public:
  virtual ~OpsDirectory() = default;

  // The users of the workspace among `ids`, in any order; ids that name
  // nobody in the workspace are simply absent.
  virtual std::vector<Member> members(const std::vector<std::string>& ids) = 0;

  // The stored document of the workspace's record of `kind` with `id`.
  virtual std::optional<json::value> record(std::string_view kind, std::string_view id) = 0;

  virtual bool alertExists(std::string_view alertId) = 0;
};

// Reads and decodes one record through the directory (opsRecord's rules).
template <class T>
T opsRecord(OpsDirectory& directory, std::string_view kind, std::string_view id) {
  T out{};
  decodeOpsRecord(kind, directory.record(kind, id), out);
  return out;
}

}  // namespace ravenly
