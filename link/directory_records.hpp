// The records the stable directory answers with (accounts and sign-in sessions, stable pages,
// the user's own stables, heartbeat answers), read with the strict record reader: keys
// compared byte for byte, unknown keys skipped, repeated keys refused, required keys named
// when missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.hpp"

namespace hollimar::directory {

// The account's standing; any status text the program does not know reads as Unknown.
enum class AccountStatus { Waitlisted, Approved, Rejected, Banned, Unknown };
const strict_json::EnumSchema<AccountStatus>& json_enum(AccountStatus*);
// "Waitlisted", "Approved", ...: the value's name in logs and debug forms.
std::string_view name_of(AccountStatus status);

struct User {
  std::uint64_t id = 0;
  std::string username;  // also read from "name"
  std::string email;
  AccountStatus status = AccountStatus::Unknown;
  std::optional<std::uint32_t> waitlist_position;
  std::optional<std::string> created_at;
  bool is_admin = false;
  static const strict_json::Schema<User>& json_schema();
};

// The answer of a registration or a sign-in.
struct Session {
  std::string token;
  User user;
  static const strict_json::Schema<Session>& json_schema();
};

enum class Visibility { Public, Unlisted };
const strict_json::EnumSchema<Visibility>& json_enum(Visibility*);

// One stable of the public listing.
struct ServerSummary {
  std::uint64_t id = 0;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::string owner;
  std::optional<std::string> language;
  bool online = false;
  std::uint32_t players_online = 0;
  std::uint32_t max_players = 0;
  std::vector<std::string> players;
  bool requires_password = false;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> hollimar_version;
  std::string url;
  static const strict_json::Schema<ServerSummary>& json_schema();
};

// One of the user's own stables: the summary's keys and two of its own in one object (never
// an array).
struct MyServer {
  ServerSummary summary;
  Visibility visibility = Visibility::Public;
  std::optional<std::string> created_at;
  static const strict_json::Schema<MyServer>& json_schema();
};

struct PageMeta {
  std::uint32_t current_page = 0;
  std::uint32_t last_page = 0;
  std::uint32_t total = 0;
  static const strict_json::Schema<PageMeta>& json_schema();
};

// The answer of the public listing.
struct ServerPage {
  std::vector<ServerSummary> data;
  PageMeta meta;
  static const strict_json::Schema<ServerPage>& json_schema();
};

// The answer of the user's own stables.
struct Data {
  std::vector<MyServer> data;
  static const strict_json::Schema<Data>& json_schema();
};

struct HeartbeatAck {
  bool online = false;
  std::optional<std::uint64_t> next_heartbeat_secs;
  static const strict_json::Schema<HeartbeatAck>& json_schema();
};

// The first of the user's stables with that id.
std::optional<MyServer> find_my_server(std::vector<MyServer> servers, std::uint64_t id);

}  // namespace hollimar::directory
