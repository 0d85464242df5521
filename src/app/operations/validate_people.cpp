/*
 * Checks user ids in two steps: first the list by itself, then each id against the members the
 * directory returns. validatePeople keeps that order, so the directory is asked only about a
 * bounded list without blanks or repeats.
 */
#include "app/operations/validate_people.h"

#include <unordered_map>
#include <unordered_set>

#include "app/api/errors.h"

namespace ravenly {
namespace {

constexpr const char* kMsgTooManyPeople = "Не более 100 участников";
constexpr const char* kMsgRepeatedPeople = "Участники не должны повторяться";
constexpr const char* kMsgUnavailablePerson = "Участник недоступен";

}  // namespace

void checkPeopleList(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxPeople) throw ApiError(400, kMsgTooManyPeople);
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    // A blank id gets the same message as a repeated one.
    if (id.empty() || !seen.insert(id).second) throw ApiError(400, kMsgRepeatedPeople);
  }
}

void checkMembers(const std::vector<std::string>& ids, const std::vector<Member>& members,
                  Viewers viewers) {
  std::unordered_map<std::string_view, const Member*> byId;
  for (const auto& m : members) byId.emplace(m.id, &m);
  // Loops over the ids, not the members, because an unknown id shows only by its absence from the
  // answer.
  for (const auto& id : ids) {
    auto it = byId.find(id);
    if (it == byId.end() || it->second->disabled ||
        (viewers == Viewers::kRefused && it->second->role == "viewer")) {
      throw ApiError(400, kMsgUnavailablePerson);
    }
  }
}

void validatePeople(const std::vector<std::string>& ids, Viewers viewers, OpsDirectory& directory) {
  checkPeopleList(ids);
  // Callers that need at least one person must check that themselves.
  if (ids.empty()) return;
  checkMembers(ids, directory.members(ids), viewers);
}

}  // namespace ravenly
