// The stable's paid operations and a rider's two balances, each run as one transaction that a
// refusal rolls back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "server/db/sqlite.hpp"

namespace hollimar::db {

// Why a stable operation was refused; the transaction was rolled back.
enum class StableRefusal : std::uint8_t { Full = 0, Funds = 1, NoSuchHorse = 2, Kept = 3 };
// "Full", "Funds", "NoSuchHorse" or "Kept".
std::string_view to_string(StableRefusal refusal);
template <typename T>
using StableResult = std::expected<T, StableRefusal>;

// The two balances of a rider. Each maps to its column in one place (`currency_column`);
// nothing from outside ever becomes part of a statement.
enum class Currency : std::uint8_t { money = 0, star_money = 1 };
// The client's currency flag: 0 shillings, 1 star coins, anything else none.
std::optional<Currency> currency_from_flag(std::uint8_t flag);
std::string_view currency_column(Currency currency);

// Added amounts keep a balance within 0 and this cap.
inline constexpr std::int64_t balance_cap = 2'000'000'000;

struct NewHorse {
  std::string name;
  HorseLook look;
  std::uint32_t type_id = 0;
};

// A horse the rider paid for, with the balance the payment left as stored.
struct PaidHorse {
  HorseRow horse;
  std::int32_t balance = 0;
  bool operator==(const PaidHorse&) const = default;
};

// A new level-1 horse in the lowest free stall, paid in star coins; Full before Funds.
StableResult<PaidHorse> buy_horse(const Db& db, std::uint32_t character_id, const NewHorse& horse,
                                  std::int32_t price);
// Deletes a horse at home that is neither main nor original; the new shilling balance.
StableResult<std::int32_t> sell_horse(const Db& db, std::uint32_t character_id,
                                      std::uint32_t horse_id, std::int32_t price);
// Swaps the main horse with a horse at home (the old main horse takes its stall).
StableResult<HorseRow> switch_main_horse(const Db& db, std::uint32_t character_id,
                                         std::uint32_t horse_id);
// NoSuchHorse before Funds; the balance is the one of `currency`.
StableResult<PaidHorse> send_horse_to_island(const Db& db, std::uint32_t character_id,
                                             std::uint32_t horse_id, Currency currency,
                                             std::int32_t price);
// Full before NoSuchHorse.
StableResult<HorseRow> fetch_horse_from_island(const Db& db, std::uint32_t character_id,
                                               std::uint32_t horse_id);
// Paid services. Each writes only horses of the paying rider: a horse row that does not
// exist or belongs to another rider refuses the whole payment, as too few star coins do, and
// nothing is written. Each answers the star-coin balance stored after paying, none when
// refused.
std::optional<std::int32_t> train_horse(const Db& db, std::uint32_t character_id,
                                        std::uint32_t horse_id, std::uint32_t xp,
                                        std::uint32_t level, std::int32_t price);
std::optional<std::int32_t> pay_vet(const Db& db, std::uint32_t character_id, const HorseRow& horse,
                                    std::int32_t price);
// Stable care help up to `until` with the horses' care states.
std::optional<std::int32_t> buy_stable_care(const Db& db, std::uint32_t character_id,
                                            std::int64_t until, std::int32_t price,
                                            std::span<const HorseRow> horses);
// Adds (or with a negative amount takes) within 0 and balance_cap; the stored balance.
std::int32_t add_money(const Db& db, std::uint32_t character_id, Currency currency,
                       std::int32_t amount);
// Stores max(value, 0); a rider that does not exist is no error.
void set_money(const Db& db, std::uint32_t character_id, Currency currency, std::int32_t value);

// Building blocks on an open connection or transaction.
// The lowest free stall 1..9, none when ten horses are at home or every stall is taken.
std::optional<std::uint8_t> free_stall(sqlite::Connection& connection, std::uint32_t character_id);
// Charges the price (a negative price as 0) when the balance covers it: the stored balance
// afterwards, or none when nothing was charged.
std::optional<std::int32_t> spend(sqlite::Connection& connection, std::uint32_t character_id,
                                  Currency currency, std::int32_t price);
// The stored balance after adding; a missing rider is an error.
std::int32_t add_balance(sqlite::Connection& connection, std::uint32_t character_id,
                         Currency currency, std::int32_t amount);

}  // namespace hollimar::db
