// The program's command line: the grammar of every subcommand and option, and the plain
// record that the subcommand drivers read once the parser has accepted the arguments.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/directory.hpp"

namespace hollimar::cli {

// The host name of the product's web site, and the stable directory's default address on it.
using directory::SITE_HOST;
inline constexpr std::string_view DEFAULT_DIRECTORY_URL = "https://hollimar.net";

// Where a stable listens and what it tells game clients.
struct ServerArgs {
  boost::asio::ip::address bind;
  boost::asio::ip::address_v4 advertise;
  std::uint16_t udp_port = 0;
  std::uint16_t http_port = 0;
  std::optional<std::filesystem::path> game_config;
};

// How the game client is shown; passed on unparsed.
struct DisplayArgs {
  std::optional<std::string> windowed;
  std::optional<std::string> fullscreen;
  std::optional<std::string> language;
  std::optional<std::string> window_name;
};

// Opening a stable to friends.
struct ShareArgs {
  bool share = false;
  bool install_cloudflared = false;
};

// The directory listing options of `serve`.
struct ListingArgs {
  bool local_invite = false;
  std::string directory_url;
  std::optional<std::string> directory_token;
  std::optional<std::uint64_t> directory_server;
};

// The stable directory's web site, shared by the `directory` subcommands.
struct DirectorySite {
  std::string directory_url;
};

struct Serve {
  ServerArgs server;
  std::optional<std::filesystem::path> names_from;
  ShareArgs share;
  ListingArgs listing;
};
struct Play {
  std::filesystem::path client;
  std::string user;
  DisplayArgs display;
  ShareArgs share;
  ServerArgs server;
};
struct Join {
  std::string invite;
  std::filesystem::path client;
  std::string user;
  DisplayArgs display;
};
struct ProbeInvite {
  std::string invite;
  std::string user;
};
struct Inspect {
  std::filesystem::path client;
};
struct Launchline {
  std::string user;
  ServerArgs server;
};
struct Probe {
  std::string user;
  ServerArgs server;
};
struct Accounts {};
struct ResetCharacter {
  std::string user;
};

struct DirectoryRegister {
  DirectorySite site;
  std::string email;
  std::string username;
};
struct DirectoryLogin {
  DirectorySite site;
  std::string email;
  bool password_stdin = false;
};
struct DirectoryList {
  DirectorySite site;
  std::string directory_token;
  std::optional<std::string> search;
  std::optional<std::string> language;
  bool online = false;
  std::uint32_t page = 1;
};
struct DirectoryMine {
  DirectorySite site;
  std::string directory_token;
};

// The `directory` subcommands, in the order they are registered.
using DirectoryCommands =
    std::variant<DirectoryRegister, DirectoryLogin, DirectoryList, DirectoryMine>;

struct Directory {
  DirectoryCommands command;
};

// One alternative per subcommand, in the order they are registered, listed and dispatched.
using Commands = std::variant<Serve, Play, Join, ProbeInvite, Inspect, Launchline, Probe, Accounts,
                              ResetCharacter, Directory>;

// The whole command line.
struct Cli {
  std::optional<std::filesystem::path> data_dir;  // --data-dir, else HOLLIMAR_DATA
  Commands command;
};

// The parser ended the run itself after writing its text: 0 for help and version, 2 for a
// usage error or a run without arguments.
struct ParseExit {
  int code = 2;
};

using ParseResult = std::variant<Cli, ParseExit>;

// Parses the arguments (without the program name). Help and version go to `out`; usage errors
// and the help shown in their place go to `err`.
ParseResult parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err);

// The name of a subcommand as typed ("serve", "directory list").
std::string command_name(const Commands& command);

// A whole number in decimal: digits with an optional leading "+", in the range of T. Nothing
// else is accepted: no sign "-", no white space, no other base, no empty text.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace hollimar::cli
