// Every game message id, one name each, per direction. A game message travels as a datagram
// whose kind is its id (13 and above); PROTOCOL.md gives the body of each.
#pragma once

#include <cstdint>

// What the game client sends.
namespace hollimar::messages::client_id {

inline constexpr std::uint8_t LOGIN = 13;                 // user name, user id and ticket
inline constexpr std::uint8_t CHAT = 20;                  // a chat line on a channel
inline constexpr std::uint8_t RELAY_VALUES = 22;          // two values for the other riders
inline constexpr std::uint8_t MOVEMENT = 24;              // the rider's movement record
inline constexpr std::uint8_t QUEST_STATE = 41;           // a quest's new state
inline constexpr std::uint8_t QUEST_LOCKS_BOUGHT = 43;    // quest time locks bought off
inline constexpr std::uint8_t ITEM_ACTION = 45;           // one inventory action
inline constexpr std::uint8_t VET_VISIT = 54;             // the vet restores the active horse
inline constexpr std::uint8_t HORSE_TRAINING = 56;        // the trainer raises the active horse
inline constexpr std::uint8_t CARE_TASK = 58;             // one of the day's care tasks done
inline constexpr std::uint8_t CARE_VALUES = 60;           // a horse's care values
inline constexpr std::uint8_t ACHIEVEMENT_PROGRESS = 61;  // progress towards an achievement
inline constexpr std::uint8_t FACTION_REPUTATION = 64;    // reputation gained with a faction
inline constexpr std::uint8_t FACTION_LEVEL_BOUGHT = 67;  // a faction level bought
inline constexpr std::uint8_t LOCATION_VISITED = 69;      // a location visited
inline constexpr std::uint8_t LOCATION_STARS = 72;        // the stars earned at a location
inline constexpr std::uint8_t TRANSPORT = 74;             // a transport between two places
inline constexpr std::uint8_t LOOK_CHANGE = 78;           // new face, hair and eyes
inline constexpr std::uint8_t RACE_FINISHED = 80;         // a race time
inline constexpr std::uint8_t HIGHSCORE_LIST = 83;        // a competition's highscores asked for
inline constexpr std::uint8_t REPORT_89 = 89;             // a client report the server ignores
inline constexpr std::uint8_t HOME_LOCATION = 132;        // the rider's new home location
inline constexpr std::uint8_t ACTOR_SYNC_A = 134;         // actor sync for the other riders
inline constexpr std::uint8_t ACTOR_SYNC_B = 135;         // actor sync, second kind
inline constexpr std::uint8_t REPORT_154 = 154;           // a client report the server ignores
inline constexpr std::uint8_t REPORT_156 = 156;           // a client report the server ignores
inline constexpr std::uint8_t REPORT_157 = 157;           // a client report the server ignores
inline constexpr std::uint8_t REPORT_158 = 158;           // a client report the server ignores
inline constexpr std::uint8_t REPORT_159 = 159;           // a client report the server ignores
inline constexpr std::uint8_t BUY_HORSE = 160;            // a horse of a catalog type bought
inline constexpr std::uint8_t SELL_HORSE = 162;           // a stalled horse sold
inline constexpr std::uint8_t HOME_STABLE_REPORT = 163;   // the horses at home asked for
inline constexpr std::uint8_t SWITCH_HORSE = 165;         // another stalled horse ridden
inline constexpr std::uint8_t STABLE_NOTICE_A = 166;      // a stable notice, only logged
inline constexpr std::uint8_t STABLE_NOTICE_B = 167;      // a stable notice, only logged
inline constexpr std::uint8_t STABLE_CARE_HELP = 169;     // stable care help bought for days
inline constexpr std::uint8_t DIAGNOSTIC = 172;           // a diagnostic text of the client
inline constexpr std::uint8_t REPORT_173 = 173;           // a client report the server ignores
inline constexpr std::uint8_t ISLAND_REPORT = 174;        // the horses on Horse Island asked for
inline constexpr std::uint8_t ISLAND_TRANSPORT = 175;     // a horse sent to Horse Island
inline constexpr std::uint8_t ISLAND_FETCH = 176;         // a horse fetched from Horse Island
inline constexpr std::uint8_t STAR_COIN_BALANCE = 178;    // the star-coin balance asked for

}  // namespace hollimar::messages::client_id

// What the server sends.
namespace hollimar::messages::server_id {

inline constexpr std::uint8_t LOGIN_RESULT = 15;              // 0 accepted, else the refusal
inline constexpr std::uint8_t NOTICE = 16;                    // server stopped, logged in elsewhere
inline constexpr std::uint8_t HOST_TEXT = 17;                 // the host's banner, kick or message
inline constexpr std::uint8_t CHAT_LINE = 20;                 // a chat line relayed
inline constexpr std::uint8_t CHAT_ECHO = 21;                 // the sender's own chat line
inline constexpr std::uint8_t RELAYED_VALUES = 22;            // another rider's two values
inline constexpr std::uint8_t PLAYER_RECORD = 23;             // a rider record, own or other
inline constexpr std::uint8_t ENTITY_STATES = 24;             // movement records of riders
inline constexpr std::uint8_t RIDER_LEFT = 25;                // a rider left the world
inline constexpr std::uint8_t QUEST_COMPLETION = 42;          // a quest's rewards paid
inline constexpr std::uint8_t STAR_COINS_AFTER_CHARGE = 44;   // quest locks, host's gift
inline constexpr std::uint8_t ITEM_ACTION_ECHO = 46;          // an item action confirmed
inline constexpr std::uint8_t VET_REPLY = 55;                 // the horse after the vet
inline constexpr std::uint8_t TRAINING_REPLY = 57;            // the horse after the trainer
inline constexpr std::uint8_t CARE_VALUES = 59;               // a horse's care after a task
inline constexpr std::uint8_t ACHIEVEMENT_REPLY = 62;         // an achievement's progress
inline constexpr std::uint8_t FACTION_REPUTATION_REPLY = 65;  // a faction's reputation
inline constexpr std::uint8_t FACTION_LEVEL_REPLY = 68;       // a faction level bought
inline constexpr std::uint8_t LOCATION_VISITED_REPLY = 70;    // a location's visits
inline constexpr std::uint8_t LOCATION_STARS_REPLY = 73;      // a location's stars
inline constexpr std::uint8_t TRANSPORT_REPLY = 75;           // a transport confirmed
inline constexpr std::uint8_t LOOK_CHANGE_REPLY = 79;         // star coins after a look change
inline constexpr std::uint8_t RACE_RESULT = 81;               // a race time stored, or not
inline constexpr std::uint8_t HIGHSCORES = 84;                // a competition's highscores
inline constexpr std::uint8_t HOME_LOCATION_REPLY = 133;      // the home location confirmed
inline constexpr std::uint8_t ACTOR_SYNC_A = 134;             // another rider's actor sync
inline constexpr std::uint8_t ACTOR_SYNC_B = 135;             // another rider's actor sync
inline constexpr std::uint8_t HOST_STAR_COINS = 141;          // star coins given by the host
inline constexpr std::uint8_t BOUGHT_HORSE = 161;             // a horse bought, or the refusal
inline constexpr std::uint8_t STABLE_REPORT = 164;            // the horses at home
inline constexpr std::uint8_t OTHER_RIDERS_HORSE = 165;       // another rider's new horse
inline constexpr std::uint8_t STABLE_CARE_HELP = 169;         // stable care help, or refusal
inline constexpr std::uint8_t ISLAND_REPORT = 174;            // the horses on Horse Island
inline constexpr std::uint8_t HORSE_TO_ISLAND = 175;          // a horse sent to Horse Island
inline constexpr std::uint8_t HORSE_FROM_ISLAND = 176;        // a horse brought home
inline constexpr std::uint8_t STAR_COIN_BALANCE = 178;        // the rider's star coins

}  // namespace hollimar::messages::server_id
