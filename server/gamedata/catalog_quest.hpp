// A quest as the client's quest files describe it, with the reward the server pays for it.
// Kept apart from the catalog so the database layer can use the reward without the catalog.
#pragma once

#include <cstdint>
#include <string>

namespace hollimar::catalog {

// The reward of one quest; `money` may be negative, `faction` 0 means none.
struct QuestReward {
  std::uint32_t xp = 0;
  std::uint32_t horse_xp = 0;
  std::int32_t money = 0;
  std::uint32_t faction = 0;
  std::uint32_t reputation = 0;

  bool operator==(const QuestReward&) const = default;
};

// "QuestReward { xp: 1, horse_xp: 2, money: -3, faction: 0, reputation: 0 }" for log fields.
std::string debug_text(const QuestReward& reward);

struct CatalogQuest {
  std::uint16_t id = 0;
  std::string name;
  // 1 to 3: repeatable once per local day; 0: once.
  std::uint32_t repeat = 0;
  QuestReward reward;

  bool operator==(const CatalogQuest&) const = default;
};

}  // namespace hollimar::catalog
