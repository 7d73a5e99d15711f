// Bodies of the game messages a client sends: the login, chat and relays, the movement record,
// the quest list, the item action and its kinds, the horse care task and values, the look change,
// the horse purchase and switch, the Horse Island transport, the diagnostic text, and the bodies
// that are only u32 values. Decoders read from the start of the payload and ignore extra bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::messages {

// A body of N u32 values and nothing else, as many client messages are. A short body gives
// Truncated at the first value that does not fit.
template <std::size_t N>
using U32s = std::array<std::uint32_t, N>;

template <std::size_t N>
stream::Result<U32s<N>> decode_u32s(std::span<const std::uint8_t> payload) {
  stream::Reader r(payload);
  U32s<N> values{};
  for (std::uint32_t& v : values) {
    auto read = stream::read_u32(r);
    if (!read) return std::unexpected(read.error());
    v = *read;
  }
  return values;
}

// A place: position, then rotation (the wire order).
struct Pose {
  stream::Vec3 position{};
  stream::Rotation rotation{};
  friend bool operator==(const Pose&, const Pose&) = default;
};

void write_pose(stream::Bytes& out, const Pose& pose);
stream::Result<Pose> read_pose(stream::Reader& r);

// Login, message 13.
struct Login {
  std::string user_name;
  std::string ticket;
  std::uint32_t user_id = 0;
  friend bool operator==(const Login&, const Login&) = default;
};

stream::Result<Login> decode_login(std::span<const std::uint8_t> payload);
stream::Bytes encode_login(std::string_view user_name, std::uint32_t user_id,
                           std::string_view ticket);

// `motion` values that change the record's shape.
inline constexpr std::uint8_t MOTION_WITH_ARG = 5;  // one argument byte follows
inline constexpr std::uint8_t MOTION_NO_POSE = 10;  // no motion pose follows

// The movement record (body of message 24 and entry of the server's entity lists).
struct EntityState {
  std::optional<Pose> motion_pose;  // exactly when motion != MOTION_NO_POSE
  Pose pose;                        // the entity's current place
  float scalar = 0;
  float unit_value = 0;                    // quantised like one rotation component
  std::optional<std::uint8_t> motion_arg;  // exactly when motion == MOTION_WITH_ARG
  std::uint8_t flags = 0;
  std::uint8_t motion = 0;
  std::uint8_t mode = 0;
  friend bool operator==(const EntityState&, const EntityState&) = default;
};

stream::Result<EntityState> decode_entity_state(stream::Reader& r);
// Message 24: one record from the start of the payload.
stream::Result<EntityState> decode_movement(std::span<const std::uint8_t> payload);
// Appends the record. A missing motion argument is written as 0, a missing motion pose as
// position (0, 0, 0) and rotation (0, 0, 0, 1).
void encode_entity_state(const EntityState& state, stream::Bytes& out);
// Wire size of the record: 29, 50 with MOTION_WITH_ARG, otherwise 49.
std::size_t entity_state_size(std::uint8_t motion);

// Message 43: u32 count, then min(count, MAX_QUEST_LIST) quest ids; a larger count reads
// exactly MAX_QUEST_LIST ids and leaves the rest unread, so a count cannot make the reader
// allocate more than this many ids.
inline constexpr std::size_t MAX_QUEST_LIST = 4096;
stream::Result<std::vector<std::uint32_t>> decode_quest_list(std::span<const std::uint8_t> payload);

// Message 45's kinds, as PROTOCOL.md names them. The wire carries any u32: a kind without a
// name (0, 14 and up) has no values of its own and changes nothing.
enum class ItemActionKind : std::uint32_t {
  buy = 1,              // paid in shillings; the client's balance follows
  buy_star_coins = 2,   // paid in star coins; the client's balance follows
  sell = 3,             // paid in shillings
  empty_slot_a = 4,     // the slot is emptied
  move = 5,             // to the target's container and slot
  equip = 6,            // a piece put on or taken off
  add = 7,              // items added to the slot
  set = 8,              // the slot set to the item and count
  take_other_item = 9,  // the slot receives the target's former item
  empty_slot_b = 10,    // the slot is emptied
  add_from_mail = 11,   // items added to the slot; the mail id follows
  no_change = 12,       // nothing
  try_on = 13,          // worn at once and paid for
};

struct ItemActionTarget {
  std::uint32_t other_item = 0;
  std::uint32_t target = 0;  // 1: a horse, named by horse_id
  std::optional<std::uint32_t> horse_id;
  std::uint32_t target_slot = 0;
  friend bool operator==(const ItemActionTarget&, const ItemActionTarget&) = default;
};

struct ItemAction {
  ItemActionKind kind{};
  std::uint32_t item = 0;
  std::uint32_t container = 0;
  std::uint32_t slot = 0;
  std::uint32_t count = 0;
  std::optional<ItemActionTarget> target;  // move, equip, take_other_item, try_on
  std::optional<std::uint32_t> mail_id;    // add_from_mail
  std::optional<std::int32_t> balance;     // buy, buy_star_coins
  friend bool operator==(const ItemAction&, const ItemAction&) = default;
};

stream::Result<ItemAction> decode_item_action(std::span<const std::uint8_t> payload);
// Log forms: "ItemAction { kind: 8, item: 120, ..., target: None, mail_id: None, ... }".
std::string debug_text(const ItemActionTarget& t);
std::string debug_text(const ItemAction& a);

// Message 45 as the server takes it. Reply 46 repeats the action's item, container, slot and
// count as soon as the first 20 bytes are read, so a body whose kind's own values end early
// still decodes, with their Truncated in place of the action.
struct ItemActionBody {
  std::array<std::uint32_t, 4> echoed{};  // bytes 4 to 19
  stream::Result<ItemAction> action;
  friend bool operator==(const ItemActionBody&, const ItemActionBody&) = default;
};

// Truncated only when the first 20 bytes are short.
stream::Result<ItemActionBody> decode_item_action_body(std::span<const std::uint8_t> payload);

// Message 58: care task `slot` (0 to 3) done for a horse; exactly 8 bytes read.
struct CareTask {
  std::uint32_t horse_id = 0;
  std::uint32_t slot = 0;
  friend bool operator==(const CareTask&, const CareTask&) = default;
};

stream::Result<CareTask> decode_care_task(std::span<const std::uint8_t> payload);
// "CareTask { horse_id: 12, slot: 2 }".
std::string debug_text(const CareTask& task);

// Message 60: the care values the client holds for a horse; exactly 24 bytes read.
struct CareReport {
  std::uint32_t horse_id = 0;
  std::array<float, 5> values{};
  friend bool operator==(const CareReport&, const CareReport&) = default;
};

stream::Result<CareReport> decode_care_report(std::span<const std::uint8_t> payload);

// Messages 67, 132, 162, 169 and 176: one u32 value (a faction, a location, a horse id, a
// number of days); 4 bytes read.
stream::Result<std::uint32_t> decode_u32(std::span<const std::uint8_t> payload);

// Message 78: a u32 flag (true when non-zero) and three item ids; exactly 16 bytes read.
struct LookChange {
  bool flag = false;
  std::array<std::uint32_t, 3> items{};
  friend bool operator==(const LookChange&, const LookChange&) = default;
};

stream::Result<LookChange> decode_inventory_change(std::span<const std::uint8_t> payload);

// Message 80: a finished (or abandoned) race; exactly 12 bytes read.
struct RaceFinished {
  std::uint32_t competition = 0;
  float seconds = 0;
  std::uint32_t finished = 0;  // 0: the race was not finished
  friend bool operator==(const RaceFinished&, const RaceFinished&) = default;
};

stream::Result<RaceFinished> decode_race_finished(std::span<const std::uint8_t> payload);

// Message 83: a competition's highscore list asked for; 16 bytes read.
struct HighscoreRequest {
  std::uint32_t competition = 0;
  std::uint32_t scope = 0;
  std::int32_t filter = 0;
  std::uint32_t unused = 0;
  friend bool operator==(const HighscoreRequest&, const HighscoreRequest&) = default;
};

stream::Result<HighscoreRequest> decode_highscore_request(std::span<const std::uint8_t> payload);

// Message 160.
struct HorsePurchase {
  std::uint32_t type_id = 0;
  std::string first_part;
  std::string second_part;
  friend bool operator==(const HorsePurchase&, const HorsePurchase&) = default;
};

stream::Result<HorsePurchase> decode_horse_purchase(std::span<const std::uint8_t> payload);

// Message 165.
struct HorseSwitch {
  std::uint32_t horse_id = 0;
  Pose first;
  Pose second;
  friend bool operator==(const HorseSwitch&, const HorseSwitch&) = default;
};

stream::Result<HorseSwitch> decode_horse_switch(std::span<const std::uint8_t> payload);

// Message 175: u32 horse id; u32 ticket item id; u8 currency (9 bytes read). Any currency
// byte but 0 means star coins.
struct IslandTransport {
  std::uint32_t horse_id = 0;
  std::uint32_t ticket = 0;
  bool star_coins = false;
  friend bool operator==(const IslandTransport&, const IslandTransport&) = default;
};

stream::Result<IslandTransport> decode_island_transport(std::span<const std::uint8_t> payload);

// Message 20: u8 channel; u32 target character id; text.
struct Chat {
  std::uint8_t channel = 0;
  std::uint32_t target = 0;
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};

stream::Result<Chat> decode_chat(std::span<const std::uint8_t> payload);

// Message 22: two values that the other riders receive with the sender's id between them.
using RelayValues = U32s<2>;

// Messages 134 and 135: text; u32 value; u32 that is read and not used.
struct ActorSync {
  std::string path;
  std::uint32_t arg = 0;
  std::uint32_t unused = 0;
  friend bool operator==(const ActorSync&, const ActorSync&) = default;
};

stream::Result<ActorSync> decode_actor_sync(std::span<const std::uint8_t> payload);

// Message 172: a u32 (not a length: nothing compares it with the rest), then the report as
// text with invalid UTF-8 replaced. Any payload decodes; under 4 bytes the report is empty.
struct Diagnostic {
  std::string report;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

stream::Result<Diagnostic> decode_diagnostic(std::span<const std::uint8_t> payload);

// The parts that are not empty, in order.
std::vector<std::string> non_empty_parts(std::span<const std::string> parts);
// Trims Unicode white space from both parts, drops empty ones and joins the rest with one
// space ("" when both are empty).
std::string join_name(std::string_view first, std::string_view second);

}  // namespace hollimar::messages
