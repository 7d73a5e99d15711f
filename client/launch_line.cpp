/*
 * Turns a LaunchOptions value into the client's argument list, and that list into one line or a
 * shortened copy for logs. launch_args checks the free-text fields before it formats anything, so
 * a list it returns has no white space inside an argument. join_args depends on that, because it
 * adds no quotes. redacted_args works on a finished list and finds the keys again by the "=" in
 * each argument.
 */
#include "client/launch_line.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace hollimar::client {

namespace {

// next_code_point itself moves pos past what it returns, so the loop needs no step of its own.
bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text::is_white_space(text::next_code_point(text, pos))) return true;
  }
  return false;
}

bool refused(std::string_view value) { return value.empty() || has_white_space(value); }

// The first `count` code points of `text` (invalid bytes count as one each).
std::string_view leading_code_points(std::string_view text, std::size_t count) {
  // Text shorter than count comes back whole. The result is a view into text, so it must not
  // outlive it.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) text::next_code_point(text, pos);
  return text.substr(0, pos);
}

}  // namespace

std::string BadArgument::message() const {
  return fmt::format(
      "{} contains a space or is empty; the client splits its command line on spaces", field);
}

std::string BadArgument::debug_text() const { return fmt::format("BadArgument(\"{}\")", field); }

std::expected<std::vector<std::string>, BadArgument> launch_args(const LaunchOptions& options) {
  if (refused(options.user_name)) return std::unexpected(BadArgument{"user name"});
  if (refused(options.launcher_hash)) return std::unexpected(BadArgument{"launcher hash"});
  // An empty language means no argument rather than an error, so refused() does not fit here.
  const bool with_language = options.language && !options.language->empty();
  if (with_language && has_white_space(*options.language)) {
    return std::unexpected(BadArgument{"language"});
  }

  const std::string ip = options.server_ip.to_string();
  std::vector<std::string> args{
      fmt::format("-NetworkServer={}", ip),
      fmt::format("-NetworkServerPort={}", options.udp_port),
      fmt::format("-NetworkUserName={}", options.user_name),
      fmt::format("-NetworkUserId={}", options.user_id),
      fmt::format("-NetworkLauncherServer={}:{}", ip, options.launcher_port),
      fmt::format("-NetworkLauncherHash={}", options.launcher_hash),
  };
  // Full screen differs from a window only by the missing -GraphicsWindow=1; display::None matches
  // neither branch and adds nothing.
  if (const auto* windowed = std::get_if<display::Windowed>(&options.display)) {
    args.emplace_back("-GraphicsWindow=1");
    args.push_back(fmt::format("-GraphicsWidth={}", windowed->width));
    args.push_back(fmt::format("-GraphicsHeight={}", windowed->height));
  } else if (const auto* full = std::get_if<display::Fullscreen>(&options.display)) {
    args.push_back(fmt::format("-GraphicsWidth={}", full->width));
    args.push_back(fmt::format("-GraphicsHeight={}", full->height));
  }
  if (with_language) args.push_back(fmt::format("-Language={}", *options.language));
  return args;
}

std::vector<std::string> redacted_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // Only the first "=" separates key and value, so a value may contain more of them.
    // "-NetworkLauncherHash=abcdef" becomes "-NetworkLauncherHash=abcd…", with the key in its
    // original case, since only the lowered copy is compared.
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      const std::string_view key(arg.data(), eq);
      const std::string lower = text::to_lower_ascii(key);
      if (lower == "-networkticket" || lower == "-networklauncherhash") {
        const std::string_view value = std::string_view(arg).substr(eq + 1);
        out.push_back(fmt::format("{}={}\u2026", key, leading_code_points(value, 4)));
        continue;
      }
    }
    out.push_back(arg);
  }
  return out;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line.push_back(' ');
    line += arg;
  }
  return line;
}

}  // namespace hollimar::client
