#pragma once
// The people a record names must be members of its workspace who can be
// paged: at most 100, each once, none disabled, and, where a record pages
// them, none a viewer.
#include <string>
#include <vector>

#include "app/operations/ops_directory.h"

namespace ravenly {

enum class Viewers { kAllowed, kRefused };

inline constexpr std::size_t kMaxPeople = 100;

// Throws ApiError 400 on the first rule broken: "Не более 100 участников",
// "Участники не должны повторяться" (also for an empty id), "Участник
// недоступен". Reads the members only when the list itself is sound.
void validatePeople(const std::vector<std::string>& ids, Viewers viewers, OpsDirectory& directory);

// The two halves of validatePeople, before and after the members are read.
void checkPeopleList(const std::vector<std::string>& ids);
void checkMembers(const std::vector<std::string>& ids, const std::vector<Member>& members,
                  Viewers viewers);

}  // namespace ravenly
