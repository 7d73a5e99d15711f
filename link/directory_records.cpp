/*
 * Maps the directory's JSON answers onto C++ records by pairing each key with the member that
 * receives it. DirectoryClient::call_json hands an answer's body to the strict reader, and a body
 * that does not fit its record is thrown as an Unexpected error. Records nest through their
 * members' types, so a page leads on to its summaries and a session to its user. Each table is a
 * function-local static, built once on the first call and shared read-only afterwards.
 */
#include "link/directory_records.hpp"

#include <utility>

namespace hollimar::directory {

using strict_json::also;
using strict_json::optional;
using strict_json::required;

// The pointer is never read; its type alone picks the overload. The trailing Unknown is the
// fallback, so a status the directory adds later does not make the whole answer unreadable.
const strict_json::EnumSchema<AccountStatus>& json_enum(AccountStatus*) {
  static const strict_json::EnumSchema<AccountStatus> schema(
      "AccountStatus",
      {{"waitlisted", AccountStatus::Waitlisted},
       {"approved", AccountStatus::Approved},
       {"rejected", AccountStatus::Rejected},
       {"banned", AccountStatus::Banned}},
      AccountStatus::Unknown);
  return schema;
}

std::string_view name_of(AccountStatus status) {
  // There is no default case, so compilers can warn when a new enumerator is left out. Unknown
  // leaves the switch for the final return, which also covers a value outside the enumerators.
  switch (status) {
    case AccountStatus::Waitlisted:
      return "Waitlisted";
    case AccountStatus::Approved:
      return "Approved";
    case AccountStatus::Rejected:
      return "Rejected";
    case AccountStatus::Banned:
      return "Banned";
    case AccountStatus::Unknown:
      break;
  }
  return "Unknown";
}

const strict_json::Schema<User>& User::json_schema() {
  static const strict_json::Schema<User> schema(
      "User", {required("id", &User::id), also(required("username", &User::username), "name"),
               optional("email", &User::email), required("status", &User::status),
               optional("waitlist_position", &User::waitlist_position),
               optional("created_at", &User::created_at), optional("is_admin", &User::is_admin)});
  return schema;
}

const strict_json::Schema<Session>& Session::json_schema() {
  static const strict_json::Schema<Session> schema(
      "Session", {required("token", &Session::token), required("user", &Session::user)});
  return schema;
}

// Unlike AccountStatus, this table passes no fallback value.
const strict_json::EnumSchema<Visibility>& json_enum(Visibility*) {
  static const strict_json::EnumSchema<Visibility> schema(
      "Visibility", {{"public", Visibility::Public}, {"unlisted", Visibility::Unlisted}});
  return schema;
}

const strict_json::Schema<ServerSummary>& ServerSummary::json_schema() {
  using S = ServerSummary;
  static const strict_json::Schema<S> schema(
      "ServerSummary",
      {required("id", &S::id), optional("slug", &S::slug), required("name", &S::name),
       optional("description", &S::description), optional("owner", &S::owner),
       optional("language", &S::language), optional("online", &S::online),
       optional("players_online", &S::players_online), optional("max_players", &S::max_players),
       optional("players", &S::players), optional("requires_password", &S::requires_password),
       optional("last_seen_at", &S::last_seen_at),
       optional("hollimar_version", &S::hollimar_version), optional("url", &S::url)});
  return schema;
}

const strict_json::Schema<MyServer>& MyServer::json_schema() {
  // The lambda lets the schema be adjusted after construction and still end up const. Flattening
  // reads the summary's keys from the same object: {"id":7,"name":"Oak","visibility":"unlisted"}
  // gives summary.id 7 and Visibility::Unlisted. The summary's id and name stay required.
  static const strict_json::Schema<MyServer> schema = [] {
    strict_json::Schema<MyServer> s("MyServer", {optional("visibility", &MyServer::visibility),
                                                 optional("created_at", &MyServer::created_at)});
    s.flatten(&MyServer::summary).without_array_form();
    return s;
  }();
  return schema;
}

const strict_json::Schema<PageMeta>& PageMeta::json_schema() {
  static const strict_json::Schema<PageMeta> schema(
      "PageMeta",
      {required("current_page", &PageMeta::current_page),
       required("last_page", &PageMeta::last_page), required("total", &PageMeta::total)});
  return schema;
}

// "meta" may be missing, but when present it must hold all three of PageMeta's keys.
const strict_json::Schema<ServerPage>& ServerPage::json_schema() {
  static const strict_json::Schema<ServerPage> schema(
      "ServerPage", {required("data", &ServerPage::data), optional("meta", &ServerPage::meta)});
  return schema;
}

const strict_json::Schema<Data>& Data::json_schema() {
  static const strict_json::Schema<Data> schema("Data", {required("data", &Data::data)});
  return schema;
}

const strict_json::Schema<HeartbeatAck>& HeartbeatAck::json_schema() {
  static const strict_json::Schema<HeartbeatAck> schema(
      "HeartbeatAck", {optional("online", &HeartbeatAck::online),
                       optional("next_heartbeat_secs", &HeartbeatAck::next_heartbeat_secs)});
  return schema;
}

std::optional<MyServer> find_my_server(std::vector<MyServer> servers, std::uint64_t id) {
  for (MyServer& server : servers) {
    // The vector is this function's own copy, so the match can be moved out of it. With ids 4, 7,
    // 7 and id 7, the second element is returned; an empty list gives nullopt.
    if (server.summary.id == id) return std::move(server);
  }
  return std::nullopt;
}

}  // namespace hollimar::directory
