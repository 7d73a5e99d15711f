// Bodies of the game messages the server sends, one type each (the rider's record, message
// 23, and the horse records are in records.hpp). Each type names its message in `ID`, and `encode`
// writes it: a body cannot go out under another message's id. Encoders return a fresh byte vector
// and cannot fail.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/records.hpp"
#include "proto/stream.hpp"

namespace hollimar::messages {

// A server message body: its message id and its encoder, found together.
template <typename M>
concept ServerMessage = requires(const M& message) {
  { M::ID } -> std::convertible_to<std::uint8_t>;
  { encode(message) } -> std::same_as<stream::Bytes>;
};

// A body encoded once for several recipients; it keeps its message's id.
template <ServerMessage M>
struct Encoded {
  static constexpr std::uint8_t ID = M::ID;
  stream::Bytes bytes;

  explicit Encoded(const M& message) : bytes(encode(message)) {}
};

template <typename M>
stream::Bytes encode(const Encoded<M>& body) {
  return body.bytes;
}

// 15: u32 result.
struct LoginResult {
  static constexpr std::uint8_t ID = server_id::LOGIN_RESULT;
  std::uint32_t code = 0;  // 0 accepted, 1 refused, 3 no character yet
};
stream::Bytes encode(const LoginResult& m);

// Message 16 reasons and their texts.
inline constexpr std::uint32_t NOTICE_SERVER_STOPPED = 2;
inline constexpr std::uint32_t NOTICE_LOGGED_IN_ELSEWHERE = 3;
inline constexpr std::string_view SERVER_STOPPED_TEXT = "The Hollimar server was stopped.";
inline constexpr std::string_view LOGGED_IN_ELSEWHERE_TEXT = "Logged in from another game window.";

// 16: u32 reason; text.
struct Notice {
  static constexpr std::uint8_t ID = server_id::NOTICE;
  std::uint32_t reason = 0;
  std::string text;
};
stream::Bytes encode(const Notice& m);

// 17, the host's banner: u32 8; text; u8 0.
struct HostBanner {
  static constexpr std::uint8_t ID = server_id::HOST_TEXT;
  std::string text;
};
stream::Bytes encode(const HostBanner& m);

// 17, a kick: u32 6; text; u32 3.
struct HostKick {
  static constexpr std::uint8_t ID = server_id::HOST_TEXT;
  std::string text;
};
stream::Bytes encode(const HostKick& m);

// 17, a message: u32 7; text.
struct HostMessage {
  static constexpr std::uint8_t ID = server_id::HOST_TEXT;
  std::string text;
};
stream::Bytes encode(const HostMessage& m);

// 20: u8 channel; u32 sender's character id; text line.
struct ChatLine {
  static constexpr std::uint8_t ID = server_id::CHAT_LINE;
  std::uint8_t channel = 0;
  std::uint32_t sender = 0;
  std::string line;
};
stream::Bytes encode(const ChatLine& m);

// 21: u8 0; u8 channel; u32 target as received; text.
struct ChatEcho {
  static constexpr std::uint8_t ID = server_id::CHAT_ECHO;
  std::uint8_t channel = 0;
  std::uint32_t target = 0;
  std::string text;
};
stream::Bytes encode(const ChatEcho& m);

// 22: u32 first value; u32 sender's character id; u32 second value.
struct RelayedValues {
  static constexpr std::uint8_t ID = server_id::RELAYED_VALUES;
  std::uint32_t first = 0;
  std::uint32_t sender = 0;
  std::uint32_t second = 0;
};
stream::Bytes encode(const RelayedValues& m);

// 24: u8 n = min(count, MAX_ENTITY_STATES), then n entries of u16 entity id and the record.
// However many riders move at once, one message stays a couple of fragments long.
inline constexpr std::size_t MAX_ENTITY_STATES = 32;
struct EntityStateEntry {
  std::uint16_t entity_id = 0;
  EntityState state;
};
struct EntityStates {
  static constexpr std::uint8_t ID = server_id::ENTITY_STATES;
  std::vector<EntityStateEntry> entries;
};
stream::Bytes encode(const EntityStates& m);

// 25: u16 entity id of the rider who left.
struct RiderLeft {
  static constexpr std::uint8_t ID = server_id::RIDER_LEFT;
  std::uint16_t entity_id = 0;
};
stream::Bytes encode(const RiderLeft& m);

// 42: the reply record of a paid quest completion, 25 u32 in this order (100 bytes).
struct QuestProgress {
  static constexpr std::uint8_t ID = server_id::QUEST_COMPLETION;
  std::uint32_t quest = 0;
  std::uint32_t state = 0;
  std::uint32_t data = 0;
  std::uint32_t echo = 0;
  std::uint32_t rider_xp = 0;
  std::uint32_t rider_level = 0;
  std::array<std::uint32_t, 4> run_of_four{};  // zeros as the server sends them
  std::uint32_t rider_level_floor = 0;
  std::uint32_t rider_next_level = 0;
  std::int32_t money = 0;  // written as the i32's bits
  std::uint32_t horse_xp = 0;
  std::uint32_t horse_level = 0;
  std::array<std::uint32_t, 5> run_of_five{};  // zeros as the server sends them
  std::uint32_t horse_level_floor = 0;
  std::uint32_t horse_next_level = 0;
  // Faction id, its new reputation, its tier; three zeros when absent.
  std::optional<std::array<std::uint32_t, 3>> faction;
};
stream::Bytes encode(const QuestProgress& m);

// 44: u32 0; u32 star coins.
struct StarCoinsAfterCharge {
  static constexpr std::uint8_t ID = server_id::STAR_COINS_AFTER_CHARGE;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const StarCoinsAfterCharge& m);

// 46: the item action's item, container, slot and count, as received.
struct ItemActionEcho {
  static constexpr std::uint8_t ID = server_id::ITEM_ACTION_ECHO;
  std::uint32_t item = 0;
  std::uint32_t container = 0;
  std::uint32_t slot = 0;
  std::uint32_t count = 0;
};
stream::Bytes encode(const ItemActionEcho& m);

// 55: u8 care flags; u32 wellbeing (a byte value); u32 star coins.
struct VetReply {
  static constexpr std::uint8_t ID = server_id::VET_REPLY;
  std::uint8_t care_flags = 0;
  std::uint8_t wellbeing = 0;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const VetReply& m);

// 57: five u32.
struct TrainingReply {
  static constexpr std::uint8_t ID = server_id::TRAINING_REPLY;
  std::uint32_t horse_level = 0;
  std::uint32_t horse_xp = 0;
  std::uint32_t level_floor = 0;
  std::uint32_t next_level = 0;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const TrainingReply& m);

// 59: u32 horse id; u8 care flags; u32 wellbeing (a byte value).
struct CareValues {
  static constexpr std::uint8_t ID = server_id::CARE_VALUES;
  std::uint32_t horse_id = 0;
  std::uint8_t care_flags = 0;
  std::uint8_t wellbeing = 0;
};
stream::Bytes encode(const CareValues& m);

// 62: u32 achievement; u32 progress.
struct AchievementReply {
  static constexpr std::uint8_t ID = server_id::ACHIEVEMENT_REPLY;
  std::uint32_t achievement = 0;
  std::uint32_t progress = 0;
};
stream::Bytes encode(const AchievementReply& m);

// 65: u32 faction; u32 reputation; u32 tier.
struct FactionReputationReply {
  static constexpr std::uint8_t ID = server_id::FACTION_REPUTATION_REPLY;
  std::uint32_t faction = 0;
  std::uint32_t reputation = 0;
  std::uint32_t tier = 0;
};
stream::Bytes encode(const FactionReputationReply& m);

// 68: u32 faction; u32 reputation; u32 tier; u32 star coins.
struct FactionLevelReply {
  static constexpr std::uint8_t ID = server_id::FACTION_LEVEL_REPLY;
  std::uint32_t faction = 0;
  std::uint32_t reputation = 0;
  std::uint32_t tier = 0;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const FactionLevelReply& m);

// 70: u32 location; u32 visits.
struct LocationVisitedReply {
  static constexpr std::uint8_t ID = server_id::LOCATION_VISITED_REPLY;
  std::uint32_t location = 0;
  std::uint32_t visits = 0;
};
stream::Bytes encode(const LocationVisitedReply& m);

// 73: u32 location; u32 star mask.
struct LocationStarsReply {
  static constexpr std::uint8_t ID = server_id::LOCATION_STARS_REPLY;
  std::uint32_t location = 0;
  std::uint32_t star_mask = 0;
};
stream::Bytes encode(const LocationStarsReply& m);

// 75: u32 from; u32 to; u32 currency.
struct TransportReply {
  static constexpr std::uint8_t ID = server_id::TRANSPORT_REPLY;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t currency = 0;
};
stream::Bytes encode(const TransportReply& m);

// 79: u32 star coins.
struct LookChangeReply {
  static constexpr std::uint8_t ID = server_id::LOOK_CHANGE_REPLY;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const LookChangeReply& m);

// 81: u32 1, the record flags, the competition and the time when stored (16 bytes), else
// u32 0 alone.
struct RaceResult {
  static constexpr std::uint8_t ID = server_id::RACE_RESULT;
  struct Stored {
    std::uint32_t flags = 0;
    std::uint32_t competition = 0;
    float seconds = 0;
  };
  std::optional<Stored> stored;
};
stream::Bytes encode(const RaceResult& m);

// 84: u32 competition; u32 own-row byte; u32 row count; per row text name, u32 value (a
// time goes out as its f32 bits).
struct HighscoreRow {
  std::string name;
  std::uint32_t value = 0;
};
struct Highscores {
  static constexpr std::uint8_t ID = server_id::HIGHSCORES;
  std::uint32_t competition = 0;
  std::uint8_t own_row = 0;
  std::vector<HighscoreRow> rows;
};
stream::Bytes encode(const Highscores& m);

// 133: u32 location; u32 star coins.
struct HomeLocationReply {
  static constexpr std::uint8_t ID = server_id::HOME_LOCATION_REPLY;
  std::uint32_t location = 0;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const HomeLocationReply& m);

// 134, 135: text; u32 value; u32 sender's character id. A sync goes out under the id it
// came in with.
template <std::uint8_t Id>
requires(Id == server_id::ACTOR_SYNC_A || Id == server_id::ACTOR_SYNC_B) struct ActorSyncRelay {
  static constexpr std::uint8_t ID = Id;
  std::string path;
  std::uint32_t arg = 0;
  std::uint32_t sender = 0;
};
stream::Bytes encode_actor_sync(std::string_view path, std::uint32_t arg, std::uint32_t sender);
template <std::uint8_t Id>
stream::Bytes encode(const ActorSyncRelay<Id>& m) {
  return encode_actor_sync(m.path, m.arg, m.sender);
}
using ActorSyncA = ActorSyncRelay<server_id::ACTOR_SYNC_A>;
using ActorSyncB = ActorSyncRelay<server_id::ACTOR_SYNC_B>;

// 141: u32 star coins given.
struct HostStarCoins {
  static constexpr std::uint8_t ID = server_id::HOST_STAR_COINS;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const HostStarCoins& m);

// 169, bought: u32 0; u32 days; u32 pair count; per pair u32 horse id, u32 wellbeing (a
// byte).
struct CareHelpHorse {
  std::uint32_t horse_id = 0;
  std::uint8_t wellbeing = 0;
};
struct CareHelpBought {
  static constexpr std::uint8_t ID = server_id::STABLE_CARE_HELP;
  std::uint32_t days = 0;
  std::vector<CareHelpHorse> horses;
};
stream::Bytes encode(const CareHelpBought& m);

// 169, refused: u32 1.
struct CareHelpRefused {
  static constexpr std::uint8_t ID = server_id::STABLE_CARE_HELP;
};
stream::Bytes encode(const CareHelpRefused& m);

// 178: u32 0; u32 star coins.
struct StarCoinBalance {
  static constexpr std::uint8_t ID = server_id::STAR_COIN_BALANCE;
  std::uint32_t star_coins = 0;
};
stream::Bytes encode(const StarCoinBalance& m);

}  // namespace hollimar::messages
