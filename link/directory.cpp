/*
 * Talks to the stable directory's web API: it builds requests, sends them and turns the answers
 * into typed values or a DirectoryError. The address is normalised and checked once, in create(),
 * and request() then puts the API path behind it and adds the token if there is one. Control
 * passes from there to send(), which reports a missing answer as Unreachable and a status outside
 * 200 to 299 as Api with a message fit to show. The calls themselves are const, so they leave the
 * address, token and HTTP client they share unchanged.
 */
#include "link/directory.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace hollimar::directory {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const log::Target& target() {
  static const log::Target t("hollimar_link::directory");
  return t;
}

std::string_view trim_slashes_end(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Steps by whole code points, not bytes, so white space that takes several bytes in UTF-8 is found
// too.
bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text::is_white_space(text::next_code_point(text, pos))) return true;
  }
  return false;
}

// The host of "scheme://[user@]host[:port][/path]", without port and user.
std::string_view host_of(std::string_view after_scheme) {
  std::string_view authority = after_scheme.substr(0, after_scheme.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 address holds colons of its own, so it is cut at its bracket and not at a colon:
  // "[::1]:8080" gives "[::1]", brackets included.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  // Without a port rfind gives npos, and substr then returns the whole authority.
  return authority.substr(0, authority.rfind(':'));
}

// Texts typed by the user may hold bytes that are no UTF-8: sent replaced, never a failure.
std::string json_text(const nlohmann::ordered_json& body) {
  // One line without indentation, with characters beyond ASCII left as UTF-8. The library's
  // default handler would throw on an invalid byte.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Shaped like {field: [message, message], field: [message]} with each text quoted; an empty map
// gives {}. Fields come in the map's sorted order, so equal errors give equal text.
std::string debug_text(const std::map<std::string, std::vector<std::string>>& errors) {
  std::string out = "{";
  bool first_key = true;
  for (const auto& [field, messages] : errors) {
    if (!first_key) out += ", ";
    first_key = false;
    out += text::quote(field) + ": [";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) out += ", ";
      out += text::quote(messages[i]);
    }
    out += "]";
  }
  return out + "}";
}

// Throws Unreachable; the HTTP client's error stays the cause in the chain.
[[noreturn]] void throw_unreachable(const std::string& cause) {
  // throw_with_nested attaches the exception being handled at that moment. The cause is therefore
  // thrown and caught first; outside a handler there would be nothing to attach.
  try {
    throw error::Error(cause);
  } catch (...) {
    std::throw_with_nested(DirectoryError::unreachable(cause));
  }
}

}  // namespace

std::string web_address_sentence() {
  return fmt::format("That doesn't look like a web address. It should look like https://{}",
                     SITE_HOST);
}

std::expected<std::string, std::string> normalize_base_url(std::string_view address) {
  std::string_view trimmed = trim_slashes_end(text::trim(address));
  if (trimmed.empty()) return std::unexpected(std::string(EMPTY_ADDRESS));
  std::string url(trimmed);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  for (const std::string_view ending : {"/api/v1", "/api"}) {
    if (std::string_view(url).ends_with(ending)) {
      url.resize(url.size() - ending.size());
      url.resize(trim_slashes_end(url).size());
    }
  }
  const auto mark = url.find("://");
  if (mark == std::string::npos) return std::unexpected(web_address_sentence());
  // Lowered for the comparison only; the returned address keeps the spelling it was given.
  const std::string scheme = text::to_lower_ascii(std::string_view(url).substr(0, mark));
  const std::string_view rest = std::string_view(url).substr(mark + 3);
  // A "?" or "#" would turn the path that request() appends into part of a query or fragment, so
  // such an address is refused.
  if ((scheme != "http" && scheme != "https") || rest.empty() || has_white_space(rest) ||
      rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(web_address_sentence());
  }
  // Passwords and tokens would cross the network in the clear.
  if (scheme == "http" && !http_client::is_loopback_host(host_of(rest))) {
    return std::unexpected(std::string(PLAIN_HTTP_REFUSED));
  }
  return url;
}

// The text send() falls back on when the answer brings no message of its own. Statuses not listed
// are told apart by range: 503 counts as trouble on the directory's side, while 418 is named by
// its number.
std::string status_message(std::uint16_t status) {
  switch (status) {
    case 401:
      return "Please sign in to the stable directory again.";
    case 403:
      return "The stable directory didn't allow that.";
    case 404:
      return "That stable isn't in the directory any more.";
    case 429:
      return "That was a lot of tries at once. Wait a minute and try again.";
    default:
      break;
  }
  if (status >= 500) {
    return "The stable directory is having trouble right now. Please try again later.";
  }
  return fmt::format("The stable directory couldn't do that (error {}).", status);
}

// Texts that are blank after trimming are left out, so a search of spaces asks for the same list
// as no search. A language of " de " is sent as "DE".
std::vector<std::pair<std::string, std::string>> query_pairs(const ServerListQuery& query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (query.search) {
    if (const auto q = text::trim(*query.search); !q.empty()) pairs.emplace_back("q", q);
  }
  if (query.online) pairs.emplace_back("online", "1");
  if (query.language) {
    if (const auto l = text::trim(*query.language); !l.empty()) {
      pairs.emplace_back("language", text::to_upper_ascii(l));
    }
  }
  if (query.page) pairs.emplace_back("page", std::to_string(*query.page));
  return pairs;
}

// Encodes byte by byte, so a character outside ASCII becomes several escapes: "Rösti & co" turns
// into "R%C3%B6sti+%26+co". Keys and values are encoded before they are joined, so an "&" or "="
// inside a text cannot split a pair.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
          (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '*') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", byte);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(key) + "=" + encode(value);
  }
  return out;
}

const strict_json::Schema<ErrorBody>& ErrorBody::json_schema() {
  // The keys are optional, so an error answer that lacks some of them still yields the others.
  // `status` is the account's status and not the HTTP one: send() passes it on as `account`.
  static const strict_json::Schema<ErrorBody> schema(
      "ErrorBody", {strict_json::optional("message", &ErrorBody::message),
                    strict_json::optional("errors", &ErrorBody::errors),
                    strict_json::optional("status", &ErrorBody::status)});
  return schema;
}

DirectoryError::DirectoryError(Kind kind, std::string display)
    : error::Error(std::move(display)), kind_(kind) {}

DirectoryError DirectoryError::unreachable(std::string cause) {
  DirectoryError e(Kind::Unreachable, "The stable directory can't be reached right now.");
  // The cause stays out of the text shown to the user and appears in debug().
  e.detail_ = std::move(cause);
  return e;
}

DirectoryError DirectoryError::api(std::uint16_t status, std::string message,
                                   std::map<std::string, std::vector<std::string>> errors,
                                   std::optional<AccountStatus> account) {
  // The message is copied into the base class as the shown text first; only then may it be moved
  // into message_.
  DirectoryError e(Kind::Api, message);
  e.status_ = status;
  e.message_ = std::move(message);
  e.errors_ = std::move(errors);
  e.account_ = account;
  return e;
}

DirectoryError DirectoryError::unexpected(std::string reader_error) {
  DirectoryError e(Kind::Unexpected,
                   "The stable directory sent an answer Hollimar doesn't understand.");
  e.detail_ = std::move(reader_error);
  return e;
}

std::string DirectoryError::debug() const {
  switch (kind_) {
    case Kind::Unreachable:
      return fmt::format("Unreachable({})", text::quote(detail_));
    case Kind::Unexpected:
      return fmt::format("Unexpected({})", text::quote(detail_));
    case Kind::Api:
      break;
  }
  // The doubled braces print as single ones, as in Api { status: 404, message: ..., errors: {},
  // account: None }.
  return fmt::format("Api {{ status: {}, message: {}, errors: {}, account: {} }}", status_,
                     text::quote(message_), debug_text(errors_),
                     account_ ? fmt::format("Some({})", name_of(*account_)) : "None");
}

DirectoryClient DirectoryClient::create(std::string_view address,
                                        asio::thread_pool::executor_type blocking,
                                        std::optional<http_client::Options> tuning) {
  auto base = normalize_base_url(address);
  // The refusal is already a full sentence for the user, so it becomes the error's text as it is.
  if (!base) throw error::Error(base.error());
  http_client::Options options;
  // Tuning replaces both default timeouts. The redirect and body limits are set after it, so a
  // caller's options cannot change them.
  if (tuning) {
    options = std::move(*tuning);
  } else {
    options.connect_timeout = 10s;
    options.request_timeout = 25s;
  }
  // A redirect would carry the password or the token on to another address.
  options.max_redirects = 0;
  // 4 MiB, or 4,194,304 bytes.
  options.body_limit = 4 * 1024 * 1024;
  return DirectoryClient(std::move(*base), http_client::Client(std::move(blocking), options));
}

// Consumes the client it is called on and returns it changed, so it can be chained onto create();
// the object it was called on is left moved from. with_token() works the same way.
DirectoryClient DirectoryClient::stopped_by(async::StopToken stop) && {
  http_ = http_.stopped_by(std::move(stop));
  return std::move(*this);
}

DirectoryClient DirectoryClient::with_token(std::string token) && {
  token_ = std::move(token);
  return std::move(*this);
}

http_client::Request DirectoryClient::request(std::string method, std::string_view path) const {
  http_client::Request r;
  r.method = std::move(method);
  r.url = base_ + "/api/v1" + std::string(path);
  r.headers.emplace_back("Accept", "application/json");
  if (token_) r.headers.emplace_back("Authorization", "Bearer " + *token_);
  return r;
}

asio::awaitable<http_client::Response> DirectoryClient::send(http_client::Request request) const {
  std::optional<http_client::Response> answer;
  std::optional<std::string> failure;
  try {
    answer = co_await http_.send(std::move(request));
  } catch (const std::exception&) {
    // Must be called inside the handler: it takes no argument and describes the exception being
    // handled.
    failure = error::chain_text();
  }
  if (failure) throw_unreachable(*failure);
  if (answer->status >= 200 && answer->status <= 299) co_return std::move(*answer);

  // A body that broke off counts as empty, so the status is still reported, with the standard
  // text.
  const std::string body = answer->body_error ? std::string() : text::decode_lossy(answer->body);
  // A body that cannot be read as an ErrorBody, such as a proxy's HTML page, gives an empty one
  // instead of a second failure; the message then comes from status_message().
  ErrorBody error_body = strict_json::read<ErrorBody>(body).value_or(ErrorBody{});
  std::string message = text::strip_controls(text::trim(error_body.message));
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (message.empty()) message = status_message(status);
  std::map<std::string, std::vector<std::string>> errors;
  for (auto& [field, texts] : error_body.errors) {
    // Fields whose names become equal once control characters are gone share one list, so no
    // message is lost.
    auto& kept = errors[text::strip_controls(field)];
    for (const auto& t : texts) kept.push_back(text::strip_controls(t));
  }
  target().debug("directory answered with an error", {{"status", answer->status}});
  throw DirectoryError::api(status, std::move(message), std::move(errors), error_body.status);
}

void DirectoryClient::check_body_read(const http_client::Response& answer) {
  // send() looks only at the status, so a 2xx answer can still have a body that broke off. It is
  // reported as Unreachable, since the connection failed and not the answer's format.
  if (answer.body_error) throw_unreachable(*answer.body_error);
}

asio::awaitable<Session> DirectoryClient::register_account(std::string_view email,
                                                           std::string_view username,
                                                           std::string_view device_name) const {
  // The coroutine starts only when awaited, so the texts behind the views must live until then.
  // Here they are copied into the body before anything is sent.
  nlohmann::ordered_json body;
  body["email"] = std::string(text::trim(email));
  body["username"] = std::string(text::trim(username));
  body["device_name"] = std::string(device_name);
  auto r = request("POST", "/auth/register");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json_text(body);
  co_return co_await call_json<Session>(std::move(r));
}

asio::awaitable<Session> DirectoryClient::login(std::string_view email, std::string_view password,
                                                std::string_view device_name) const {
  nlohmann::ordered_json body;
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  body["device_name"] = std::string(device_name);
  auto r = request("POST", "/auth/token");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json_text(body);
  co_return co_await call_json<Session>(std::move(r));
}

asio::awaitable<ServerPage> DirectoryClient::list_servers(ServerListQuery query) const {
  auto r = request("GET", "/servers");
  // Without any filter the address gets no "?"; with a search for "pony" and page 2 it ends in
  // "/servers?q=pony&page=2".
  if (const std::string encoded = form_encode(query_pairs(query)); !encoded.empty()) {
    r.url += "?" + encoded;
  }
  co_return co_await call_json<ServerPage>(std::move(r));
}

asio::awaitable<std::vector<MyServer>> DirectoryClient::my_servers() const {
  auto r = request("GET", "/my/servers");
  // The list arrives wrapped in an object, and only its `data` is handed on.
  Data data = co_await call_json<Data>(std::move(r));
  co_return std::move(data.data);
}

// Takes the request by value, so the coroutine owns its data for as long as it runs.
asio::awaitable<HeartbeatAck> DirectoryClient::heartbeat(std::uint64_t server_id,
                                                         HeartbeatRequest heartbeat) const {
  nlohmann::ordered_json body;
  body["invite_code"] = heartbeat.invite_code;
  body["players_online"] = heartbeat.players_online;
  body["players"] = heartbeat.players;
  body["hollimar_version"] = heartbeat.hollimar_version;
  auto r = request("POST", fmt::format("/my/servers/{}/heartbeat", server_id));
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json_text(body);
  co_return co_await call_json<HeartbeatAck>(std::move(r));
}

asio::awaitable<void> DirectoryClient::offline(std::uint64_t server_id) const {
  auto r = request("POST", fmt::format("/my/servers/{}/offline", server_id));
  // Sends an empty body without a content type. The answer's body is not looked at: a 2xx status
  // alone counts as success, and other outcomes throw from send().
  r.body = std::string();
  (void)co_await send(std::move(r));
}

}  // namespace hollimar::directory
