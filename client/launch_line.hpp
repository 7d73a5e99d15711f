// The game client's launch line: the argument list that tells the client where the stable
// is and who signs in, and a shortened copy of it for log output.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hollimar::client {

// The game executable's file name, as the first word of a printed launch line.
inline constexpr std::string_view CLIENT_EXE = "PXStudioRuntimeMMO.exe";

// How the client is shown: no graphics arguments, a window, or full screen.
namespace display {
struct None {
  bool operator==(const None&) const = default;
};
struct Windowed {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Windowed&) const = default;
};
struct Fullscreen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Fullscreen&) const = default;
};
}  // namespace display
using DisplayMode = std::variant<display::None, display::Windowed, display::Fullscreen>;

struct LaunchOptions {
  std::string user_name;
  std::string launcher_hash;
  std::optional<std::string> language;  // absent or empty: no language argument
  DisplayMode display = display::None{};
  boost::asio::ip::address_v4 server_ip;
  std::uint32_t user_id = 0;
  std::uint16_t udp_port = 0;
  std::uint16_t launcher_port = 0;
};

// A value the client could not take apart: it splits its command line on spaces, unquoted.
struct BadArgument {
  std::string_view field;  // "user name", "launcher hash" or "language"

  // "{field} contains a space or is empty; the client splits its command line on spaces"
  std::string message() const;
  // BadArgument("user name")
  std::string debug_text() const;
  bool operator==(const BadArgument&) const = default;
};

// The client's arguments in the order it expects them, or the first field it would refuse.
std::expected<std::vector<std::string>, BadArgument> launch_args(const LaunchOptions& options);

// A copy for log output: the values of -NetworkTicket= and -NetworkLauncherHash= (key in any
// ASCII case) cut to their first four characters and "…"; every other argument unchanged.
std::vector<std::string> redacted_args(const std::vector<std::string>& args);

// The arguments joined with single spaces, as the client receives them.
std::string join_args(const std::vector<std::string>& args);

}  // namespace hollimar::client
