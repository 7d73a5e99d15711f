#include "cli/launch_game.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/task_group.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "client/launch.hpp"
#include "client/launch_line.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"

namespace hollimar::cli {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

const log::Target& target() {
  static const log::Target t("hollimar");
  return t;
}

// A list in debug form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quote(items[i]);
  }
  return out + "]";
}

// An unsigned 32-bit decimal number: an optional "+", then digits only. Read digit by digit,
// so the first fault met (a bad digit, or the value passing the range) names the error.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFULL) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

client::DisplayMode display_mode(const DisplayArgs& display) {
  // With both given the window wins; the full-screen value is not even read.
  const std::optional<std::string>& text = display.windowed ? display.windowed : display.fullscreen;
  if (!text) return client::display::None{};
  const auto resolution = parse_resolution(*text);
  if (!resolution) throw error::Error(resolution.error());
  if (display.windowed) return client::display::Windowed{resolution->width, resolution->height};
  return client::display::Fullscreen{resolution->width, resolution->height};
}

bool is_window_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Waits on `blocking` for the game to exit, and says so.
asio::awaitable<void> wait_for_game(platform::Child child, BlockingExecutor blocking) {
  const platform::ExitStatus status = co_await platform::wait_for_exit(std::move(child), blocking);
  target().info(fmt::format("game exited ({})", status.text()));
}

}  // namespace

std::expected<Resolution, std::string> parse_resolution(std::string_view text) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::unexpected("resolution must look like 1600x900");
  const std::string_view first = text::trim(text.substr(0, x));
  const auto width = parse_u32(first);
  if (!width) return std::unexpected(width.error());
  const auto height = parse_u32(text::trim(text.substr(x + 1)));
  if (!height) return std::unexpected(height.error());
  return Resolution{*width, *height};
}

void report_client(const client::ClientInstall& install) {
  target().info("client found", {log::Field::display("root", file::utf8(install.root)),
                                 log::Field::display("build", install.build.debug_text()),
                                 log::Field::display("sha256", install.exe_sha256)});
  if (!install.build.is_3903()) {
    target().warn("this is not build 3903; Hollimar targets the 2016 build 3903 client");
  }
  if (!install.third_party_files.empty()) {
    target().info("third-party files next to the game are left untouched and not loaded",
                  {log::Field::display("files", debug_list(install.third_party_files))});
  }
}

client::ClientInstall inspect_client(const fs::path& path) {
  auto install = client::inspect(path);
  if (!install) throw error::Error(install.error().message());
  report_client(*install);
  return std::move(*install);
}

asio::awaitable<void> launch_game(LaunchTarget launch, fs::path data_dir, DisplayArgs display,
                                  client::ClientInstall install, BlockingExecutor blocking,
                                  async::StopToken side_failed) {
  for (const std::string& component : client::missing_system_components()) {
    target().warn(fmt::format("missing system component: {}", component));
  }

  client::LaunchOptions options;
  options.user_name = std::move(launch.user_name);
  options.launcher_hash = std::move(launch.launcher_hash);
  options.display = display_mode(display);
  // An empty --language passes no language at all rather than the folder's default.
  options.language = display.language ? display.language : client::default_language(install);
  options.server_ip = launch.server_ip;
  options.user_id = launch.user_id;
  options.udp_port = launch.udp_port;
  options.launcher_port = launch.launcher_port;
  auto args = client::launch_args(options);
  if (!args) throw error::Error(args.error().message());
  if (display.window_name) {
    // The game allows one window per application name; a second client needs its own.
    if (!is_window_name(*display.window_name)) {
      throw error::Error("--window-name may only contain letters and digits");
    }
    args->push_back("-ApplicationName=" + *display.window_name);
  }

  const fs::path exe = client::prepare_runtime_exe(install, data_dir / "runtime");
  const auto runner =
      error::with_context("starting the game client", [] { return client::client_runner(); });
  if (runner && !runner->from_variable) {
    target().info("starting the Windows client through the compatibility layer found on PATH",
                  {log::Field::display("runner", file::utf8(runner->program))});
  }
  if (runner) {
    target().info("starting the game",
                  {log::Field::display("exe", file::utf8(exe)),
                   log::Field::display("args", debug_list(client::redacted_args(*args))),
                   log::Field::display("runner", file::utf8(runner->program))});
  } else {
    target().info("starting the game",
                  {log::Field::display("exe", file::utf8(exe)),
                   log::Field::display("args", debug_list(client::redacted_args(*args)))});
  }
  // Its caller stops a side that failed meanwhile: the game would have nothing to play on.
  if (side_failed.stop_requested()) co_return;
  platform::Child child = error::with_context("starting the game client", [&] {
    return client::spawn_client(install, exe, *args, runner);
  });

  // Ctrl+C is caught only from here on: before the game runs, the system's default applies.
  std::optional<platform::InterruptWatch> interrupt;
  try {
    interrupt.emplace(co_await asio::this_coro::executor);
  } catch (const std::exception&) {
    // Not being able to listen for Ctrl+C counts as Ctrl+C.
  }
  // The wait is this launch's task, aborted when the launch ends on Ctrl+C. The abort only
  // stops the listening: the wait goes on unread on the blocking pool (it was handed there as
  // the task started, before the abort reached it), and the runtime's end waits for it, so the
  // program outlives the game, which it never ends. The task itself unwinds at once and holds
  // nothing up.
  async::TaskGroup game;
  game.spawn(co_await asio::this_coro::executor, wait_for_game(std::move(child), blocking));
  if (!interrupt) {
    target().info("stopping on Ctrl+C");
    co_return;
  }
  auto ctrl_c = [&]() -> asio::awaitable<void> {
    try {
      co_await interrupt->wait();
    } catch (const std::exception&) {
      // A failed wait for Ctrl+C counts as Ctrl+C.
    }
  };
  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await (game.wait_ended() || ctrl_c() || side_failed.wait());
  if (first.index() == 1) {
    target().info("stopping on Ctrl+C");
    co_return;
  }
  // The side's failure is logged already, and its caller stops it now.
  if (first.index() == 2) co_return;
  // The wait's failure, if it failed.
  co_await game.join();
}

}  // namespace hollimar::cli
