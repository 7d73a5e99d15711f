// The client of the stable directory, the web service where players hold accounts and list
// their stables: its six calls, the address rules, and the errors turned into sentences a
// player can read. Every directory request is sent once, never redirected, and answers over
// 4 MiB are not read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/stop.hpp"
#include "base/error.hpp"
#include "base/strict_json.hpp"
#include "link/directory_records.hpp"
#include "link/http_client.hpp"

namespace hollimar::directory {

// The host of the product's own directory site, also the example in the address sentence.
inline constexpr std::string_view SITE_HOST = "hollimar.net";

inline constexpr std::string_view EMPTY_ADDRESS =
    "Write the address of the stable directory first.";
inline constexpr std::string_view PLAIN_HTTP_REFUSED =
    "Use https for the stable directory (plain http only works for a test site on this PC).";
// "That doesn't look like a web address. It should look like https://hollimar.net"
std::string web_address_sentence();

// The directory's address as the client uses it (no trailing "/", no "/api/v1"), or the
// sentence that refuses it. Plain http is accepted only for localhost, 127.0.0.0/8 and ::1.
std::expected<std::string, std::string> normalize_base_url(std::string_view address);

// The sentence for an error status without a message of the directory's own.
std::string status_message(std::uint16_t status);

struct ServerListQuery {
  std::optional<std::string> search;
  bool online = false;
  std::optional<std::string> language;
  std::optional<std::uint32_t> page;
};

// The query pairs of the public list, in their order ("q", "online", "language", "page").
std::vector<std::pair<std::string, std::string>> query_pairs(const ServerListQuery& query);
// The pairs encoded as an HTML form (a space becomes "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

struct HeartbeatRequest {
  std::string invite_code;
  std::uint32_t players_online = 0;
  std::vector<std::string> players;
  std::string hollimar_version;
};

// The body of an answer outside 200..299; every key may be missing.
struct ErrorBody {
  std::string message;
  std::map<std::string, std::vector<std::string>> errors;
  std::optional<AccountStatus> status;
  static const strict_json::Schema<ErrorBody>& json_schema();
};

// A failed directory call. Unreachable carries the HTTP client's error as its cause.
class DirectoryError : public error::Error {
 public:
  enum class Kind { Unreachable, Api, Unexpected };

  static DirectoryError unreachable(std::string cause);
  static DirectoryError api(std::uint16_t status, std::string message,
                            std::map<std::string, std::vector<std::string>> errors,
                            std::optional<AccountStatus> account);
  static DirectoryError unexpected(std::string reader_error);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }
  const std::map<std::string, std::vector<std::string>>& errors() const { return errors_; }
  const std::optional<AccountStatus>& account() const { return account_; }
  // The display form: what() of the error.
  std::string display() const { return what(); }
  // Api { status: 401, message: "...", errors: {...}, account: Some(Banned) },
  // Unreachable("..."), Unexpected("..."); texts escaped.
  std::string debug() const;

 private:
  DirectoryError(Kind kind, std::string display);
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string message_;
  std::map<std::string, std::vector<std::string>> errors_;
  std::optional<AccountStatus> account_;
  std::string detail_;  // Unreachable: the HTTP client's text; Unexpected: the reader's
};

class DirectoryClient {
 public:
  // Checks the address and builds the HTTP client (10 s to connect, 25 s per request).
  // Throws error::Error with the address sentence. `tuning` lets tests shorten time-outs or
  // trust a test certificate; the limits on redirects and answer size stay.
  static DirectoryClient create(std::string_view address,
                                boost::asio::thread_pool::executor_type blocking,
                                std::optional<http_client::Options> tuning = std::nullopt);

  DirectoryClient with_token(std::string token) &&;
  // The same client with its requests ended by `stop` (see http_client::Client).
  DirectoryClient stopped_by(async::StopToken stop) &&;

  const std::string& base() const { return base_; }
  const http_client::Client& http() const { return http_; }

  // The request for a path under "/api/v1" with Accept and, with a token, Authorization.
  http_client::Request request(std::string method, std::string_view path) const;
  // Sends it; a status outside 200..299 becomes an Api error. Throws DirectoryError.
  boost::asio::awaitable<http_client::Response> send(http_client::Request request) const;

  template <typename T>
  boost::asio::awaitable<T> call_json(http_client::Request request) const {
    const http_client::Response answer = co_await send(std::move(request));
    check_body_read(answer);
    auto record = strict_json::read<T>(answer.body);
    if (!record) throw DirectoryError::unexpected(std::move(record.error()));
    co_return std::move(*record);
  }

  boost::asio::awaitable<Session> register_account(std::string_view email,
                                                   std::string_view username,
                                                   std::string_view device_name) const;
  boost::asio::awaitable<Session> login(std::string_view email, std::string_view password,
                                        std::string_view device_name) const;
  boost::asio::awaitable<ServerPage> list_servers(ServerListQuery query) const;
  boost::asio::awaitable<std::vector<MyServer>> my_servers() const;
  boost::asio::awaitable<HeartbeatAck> heartbeat(std::uint64_t server_id,
                                                 HeartbeatRequest body) const;
  boost::asio::awaitable<void> offline(std::uint64_t server_id) const;

 private:
  DirectoryClient(std::string base, http_client::Client http)
      : base_(std::move(base)), http_(std::move(http)) {}
  static void check_body_read(const http_client::Response& answer);

  std::string base_;
  http_client::Client http_;
  std::optional<std::string> token_;
};

}  // namespace hollimar::directory
