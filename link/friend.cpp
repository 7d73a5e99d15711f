#include "link/friend.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>

#include "base/address_text.hpp"
#include "base/error.hpp"
#include "base/http/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "link/friend_log.hpp"
#include "link/local_launcher.hpp"
#include "platform/socket.hpp"
#include "proto/share_bodies.hpp"
#include "proto/user_name.hpp"

namespace hollimar::friends {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::chrono::seconds TASK_WAIT{3};
// What the two tasks are to the user, in the message of their failure.
constexpr const char* RELAY = "the relay to your friend's stable";
constexpr const char* LOCAL_LAUNCHER = "the local launcher endpoint";
// The host's version text is logged only this far.
constexpr std::size_t HOST_VERSION_LOG_BYTES = 64;

// Throws `message` with `cause` as its cause.
[[noreturn]] void fail_because(std::string_view message, std::string cause) {
  try {
    throw error::Error(std::move(cause));
  } catch (...) {
    error::throw_context(std::string(message));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> read_u64(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The name and the token go into the game's raw command line, where a quote or a space
// would add arguments: an answer breaking their rules is refused before anything runs.
void check_admission(const share::JoinResponse& answer) {
  if (auto bad = accounts::check_user_name(answer.username); !bad) {
    fail_because(UNEXPECTED_ANSWER, fmt::format("username: {}", bad.error()));
  }
  if (answer.launcher_hash.size() != 48 || !is_lower_hex(answer.launcher_hash)) {
    fail_because(UNEXPECTED_ANSWER, "launcher_hash: not 48 lower-case hexadecimal digits");
  }
}

// One request of the join: `unreachable` when no answer came, `unreadable` (caused by the
// reader's error) when the answer is not a `Body`.
template <typename Body>
asio::awaitable<Body> exchange(const http_client::Client& client, http_client::Request request,
                               std::string_view unreachable, std::string_view unreadable) {
  http_client::Response answer;
  try {
    answer = co_await client.send(std::move(request));
  } catch (...) {
    error::throw_context(std::string(unreachable));
  }
  if (answer.body_error) fail_because(unreadable, *answer.body_error);
  auto body = Body::deserialize(answer.body);
  if (!body) fail_because(unreadable, body.error());
  co_return std::move(*body);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text_in) {
  const std::string_view text = text::trim(text_in);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view major = text.substr(0, dot);
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  const auto major_value = read_u64(major);
  if (!major_value) return std::nullopt;

  std::string_view minor = text.substr(dot + 1);
  std::size_t digits = 0;
  while (digits < minor.size() && is_digit(minor[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  const auto minor_value = read_u64(minor.substr(0, digits));
  if (!minor_value) return std::nullopt;
  return Version{*major_value, *minor_value};
}

http_client::Options join_http_options() {
  http_client::Options options;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::seconds(40);
  options.max_redirects = 0;
  options.body_limit = 1024 * 1024;
  return options;
}

asio::awaitable<FriendSession> join(const link::InviteCode& invite, std::string username,
                                    std::string device_key,
                                    asio::thread_pool::executor_type blocking,
                                    JoinOptions options) {
  async::StopSource calls_stop(co_await asio::this_coro::executor);
  http_client::Client client(blocking, options.http, calls_stop.token());
  auto base = std::make_shared<const std::string>(invite.base_url());

  // The greeting: is this a stable, does it share, does it run our version?
  http_client::Request hello_get{"GET", *base + "/hollimar/hello", {}, {}};
  share::Hello hello = co_await exchange<share::Hello>(client, std::move(hello_get),
                                                       UNREACHABLE_HELLO, NOT_A_STABLE);
  if (!hello.sharing) error::fail("{}", NOT_SHARING);

  const Version ours = *parse_version(PROGRAM_VERSION);
  if (const auto theirs = parse_version(hello.hollimar_version); theirs && *theirs != ours) {
    friend_log().info("friend's stable runs another Hollimar version",
                      {{"ours", PROGRAM_VERSION},
                       {"host", text::cut_for_log(text::strip_controls(hello.hollimar_version),
                                                  HOST_VERSION_LOG_BYTES)}});
    error::fail("{}", ours < *theirs ? UPDATE_OURS : UPDATE_THEIRS);
  }

  // The admission.
  const share::JoinRequest join_request{invite.code, username, std::move(device_key),
                                        std::string(PROGRAM_VERSION)};
  http_client::Request join_post{"POST", *base + "/hollimar/join", {}, join_request.serialize()};
  join_post.headers.emplace_back("Content-Type", "application/json");
  share::JoinResponse admission = co_await exchange<share::JoinResponse>(
      client, std::move(join_post), UNREACHABLE_JOIN, UNEXPECTED_ANSWER);
  if (!admission.ok) {
    // The host's own text, without control characters and of a sane length.
    throw error::Error(text::strip_controls(admission.error, HOST_ERROR_CHARS));
  }
  check_admission(admission);

  // The local endpoints and their tasks.
  const auto ex = co_await asio::this_coro::executor;
  async::StopSource stop_sender(ex);
  const auto loopback = asio::ip::address_v4::loopback();
  udp::socket socket(ex, udp::endpoint(loopback, 0));
  // The game started from here must never hold the friend's ports.
  platform::keep_from_children(socket);
  // A game client that went away must not fail the relay's next receive.
  platform::ignore_port_unreachable(socket);
  const udp::endpoint udp_addr = socket.local_endpoint();
  tcp::acceptor listener(ex, tcp::endpoint(loopback, 0));
  platform::keep_from_children(listener);
  const tcp::endpoint http_addr = listener.local_endpoint();

  // The ticket lets the host tell this friend's relays from others' (a host that does not know
  // it passes it over).
  std::string relay_url = invite.ws_url("/hollimar/relay") + "?code=" + invite.code +
                          "&ticket=" + share::relay_ticket(admission.launcher_hash);
  async::StopToken relay_stop = stop_sender.token();
  async::StopToken http_stop = stop_sender.token();
  http::Router router = launcher_router(ProxyState{client, base});
  async::VitalTasks tasks(ex, friend_log());
  tasks.spawn(RELAY, ex,
              run_relay(std::move(socket), std::move(relay_url), std::move(relay_stop), blocking,
                        std::move(options.relay)));
  tasks.spawn(LOCAL_LAUNCHER, ex,
              serve_local_http(std::move(listener), std::move(router), std::move(http_stop),
                               std::move(options.launcher_at_accept)));

  friend_log().info("joined friend's stable",
                    {{"host", invite.host},
                     log::Field::display("udp_addr", text::address_text(udp_addr)),
                     log::Field::display("http_addr", http::endpoint_text(http_addr)),
                     {"user", admission.username}});

  FriendSession session{.username = std::move(admission.username),
                        .launcher_hash = std::move(admission.launcher_hash),
                        .stable_name = text::strip_controls(hello.name),
                        .tasks = std::move(tasks),
                        .udp_addr = udp_addr,
                        .http_addr = http_addr,
                        .stop = std::move(stop_sender),
                        .user_id = admission.user_id,
                        .calls_stop = std::move(calls_stop)};
  co_return session;
}

asio::awaitable<void> FriendSession::close(FriendSession session) {
  session.stop.request_stop();
  co_await session.tasks.join_each_for(TASK_WAIT);
  // A launcher call still waiting for the host ends now instead of holding the exit.
  session.calls_stop.request_stop();
  if (std::exception_ptr failure = session.tasks.failure()) std::rethrow_exception(failure);
}

}  // namespace hollimar::friends
