// Makes a rider in a test database: an account, its character and the first horse, through
// the same call the launcher's character creation makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"

namespace hollimar::db::testing {

struct RiderSpec {
  std::string user_name;
  std::string first_name = "Anna";
  std::string last_name = "Berg";
  std::string horse_name = "Blaze";
  std::uint32_t horse_type_id = 3;
  std::int32_t money = 0;
  std::int32_t star_money = 0;
  std::optional<std::uint32_t> level = std::nullopt;  // stored after creation when given
};

struct MadeRider {
  std::uint32_t account_id = 0;
  std::uint32_t character_id = 0;
  std::uint32_t horse_id = 0;
};

// The account is made when missing; a second rider for one account throws as the database
// refuses it.
inline MadeRider make_rider(const Db& db, const RiderSpec& spec) {
  MadeRider made;
  made.account_id = ensure_account(db, spec.user_name).id;
  NewCharacter character;
  character.first_name = spec.first_name;
  character.last_name = spec.last_name;
  character.money = spec.money;
  character.star_money = spec.star_money;
  character.horse_name = spec.horse_name;
  character.horse_type_id = spec.horse_type_id;
  made.character_id = create_character(db, made.account_id, character);
  made.horse_id = load_horses(db, made.character_id).at(0).id;
  if (spec.level) save_position(db, made.character_id, *spec.level, std::nullopt, 0, std::nullopt);
  return made;
}

}  // namespace hollimar::db::testing
