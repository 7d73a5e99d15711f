/*
 * Turns the friend-sharing bodies into JSON text and back, reads the relay websocket's query, and
 * derives the relay ticket. Writing fills an ordered JSON object by hand and passes it to one
 * shared dump; reading hands a static schema of the type to the strict JSON reader, which returns
 * either the value or an error text. The writer and the schema list their fields separately, so a
 * new field has to be added to both if it is to be read back.
 */
#include "proto/share_bodies.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace hollimar::share {

namespace {

// Compact, keys in the order set; text that is not valid UTF-8 gets replacement characters
// rather than failing the answer.
std::string dump(const nlohmann::ordered_json& body) {
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// ---- Hello ----

std::string Hello::serialize() const {
  nlohmann::ordered_json body;
  body["hollimar"] = 1u;
  body["hollimar_version"] = hollimar_version;
  body["name"] = name;
  body["sharing"] = sharing;
  return dump(body);
}

const strict_json::Schema<Hello>& Hello::json_schema() {
  using strict_json::optional;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const strict_json::Schema<Hello> schema(
      "Hello", {optional("name", &Hello::name), optional("sharing", &Hello::sharing),
                optional("hollimar_version", &Hello::hollimar_version)});
  return schema;
}

std::expected<Hello, std::string> Hello::deserialize(std::string_view body) {
  return strict_json::read<Hello>(body);
}

// ---- JoinRequest ----

std::string JoinRequest::serialize() const {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["username"] = username;
  body["device_key"] = device_key;
  body["hollimar_version"] = hollimar_version.value_or("");
  return dump(body);
}

const strict_json::Schema<JoinRequest>& JoinRequest::json_schema() {
  using strict_json::optional;
  using strict_json::required;
  static const strict_json::Schema<JoinRequest> schema(
      "JoinRequest",
      {required("code", &JoinRequest::code), required("username", &JoinRequest::username),
       required("device_key", &JoinRequest::device_key),
       optional("hollimar_version", &JoinRequest::hollimar_version)});
  return schema;
}

std::expected<JoinRequest, std::string> JoinRequest::deserialize(std::string_view body) {
  return strict_json::read<JoinRequest>(body);
}

// ---- JoinResponse ----

std::string JoinResponse::serialize() const {
  nlohmann::ordered_json body;
  body["ok"] = ok;
  body["error"] = error;
  body["username"] = username;
  body["user_id"] = user_id;
  body["launcher_hash"] = launcher_hash;
  body["hollimar_version"] = hollimar_version;
  return dump(body);
}

const strict_json::Schema<JoinResponse>& JoinResponse::json_schema() {
  using strict_json::optional;
  using strict_json::required;
  // With hollimar_version not in the schema, a response that is written and read back does not
  // keep it.
  static const strict_json::Schema<JoinResponse> schema(
      "JoinResponse",
      {required("ok", &JoinResponse::ok), optional("error", &JoinResponse::error),
       optional("username", &JoinResponse::username), optional("user_id", &JoinResponse::user_id),
       optional("launcher_hash", &JoinResponse::launcher_hash)});
  return schema;
}

std::expected<JoinResponse, std::string> JoinResponse::deserialize(std::string_view body) {
  return strict_json::read<JoinResponse>(body);
}

// ---- RelayQuery ----

std::expected<RelayQuery, std::string> RelayQuery::deserialize(std::string_view query) {
  std::optional<std::string> code;
  std::optional<std::string> ticket;
  for (auto& [key, value] : text::form_pairs(query)) {
    if (key == "code") {
      // The optional records that the key was seen, so an empty first value still makes a second
      // one a duplicate.
      if (code) return std::unexpected("duplicate field `code`");
      code = text::decode_lossy(value);
    } else if (key == "ticket") {
      if (ticket) return std::unexpected("duplicate field `ticket`");
      ticket = text::decode_lossy(value);
    }
  }
  // Checked only after the loop, because the keys may come in either order.
  if (!code) return std::unexpected("missing field `code`");
  return RelayQuery{std::move(*code), ticket.value_or(std::string())};
}

std::string relay_ticket(std::string_view launcher_token) {
  // This first line makes the digest differ from a plain SHA-256 of the token. Both ends must hash
  // the same bytes, newline included, or their tickets will not match.
  std::string keyed = "hollimar relay ticket\n";
  keyed += launcher_token;
  return digest::sha256_hex(keyed);
}

}  // namespace hollimar::share
