#include <fmt/format.h>

#include "base/error.hpp"
#include "client/launch.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"

namespace hollimar::client {

namespace fs = std::filesystem;

std::optional<ClientRunner> client_runner() {
  if (platform::starts_windows_programs()) return std::nullopt;
  if (auto named = platform::env_path(CLIENT_RUNNER_VARIABLE); named && !named->empty()) {
    if (named->has_parent_path()) return ClientRunner{*named, true};
    if (auto found = platform::find_program(*named)) return ClientRunner{*found, true};
    error::fail("{} names {}, which is not a program on PATH", CLIENT_RUNNER_VARIABLE,
                named->string());
  }
  if (auto found = platform::find_program(fs::path(DEFAULT_RUNNER))) {
    return ClientRunner{*found, false};
  }
  error::fail(
      "the game client is a Windows program and no Windows compatibility layer was found: "
      "install one (such as Wine, with `{}` on PATH) or set {} to the program that starts "
      "Windows programs",
      DEFAULT_RUNNER, CLIENT_RUNNER_VARIABLE);
}

platform::Child spawn_client(const ClientInstall& install, const fs::path& exe,
                             const std::vector<std::string>& args,
                             const std::optional<ClientRunner>& runner) {
  platform::ProcessOptions options;
  // The game starts in its own folder, so a relative copy path would miss.
  const fs::path program = fs::absolute(exe);
  if (runner) {
    options.program = runner->program;
    options.args.push_back(file::utf8(program));
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Ctrl+C in the terminal reaches this program only. On Windows the game, a window program
    // on no console, never sees the console's Ctrl+C, and is started with no extra flags.
    options.own_process_group = true;
  } else {
    // The client reads its command line itself, split on spaces: it gets the arguments
    // verbatim, not quoted by the system's rules.
    options.program = program;
    options.args = args;
    options.command_line = platform::raw_command_line(program, args);
  }
  // The game finds its data through its working folder.
  options.working_dir = install.root;
  return platform::Child::spawn(options);
}

}  // namespace hollimar::client
