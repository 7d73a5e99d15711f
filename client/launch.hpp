// Starting the game client: a copy of its executable in the data directory (one per build,
// reused while its bytes match) and the client process started from that copy with the game
// folder as its working folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/inspect.hpp"
#include "platform/process.hpp"

namespace hollimar::client {

// The variable naming the program that starts the Windows client where the system cannot.
inline constexpr const char* CLIENT_RUNNER_VARIABLE = "HOLLIMAR_CLIENT_RUNNER";
// The compatibility layer a player here already uses for Windows games, when it is on PATH.
inline constexpr std::string_view DEFAULT_RUNNER = "wine";
inline constexpr std::size_t DIGEST_BUFFER_BYTES = 65536;

// The SHA-256 of a file's bytes in lower-case hexadecimal, read in pieces. Throws the system's
// message when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

// The executable to start: `runtime_dir`/<first 16 digest characters>/PXStudioRuntimeMMO.exe,
// copied there (through a temporary file and a rename) unless a copy of the same size and
// digest is there already. Throws the system's message of the failing step; a copy of the right
// size that cannot be read is such a failure, not a reason to copy again.
std::filesystem::path prepare_runtime_exe(const ClientInstall& install,
                                          const std::filesystem::path& runtime_dir);

// The program that starts the client on this system.
struct ClientRunner {
  std::filesystem::path program;
  bool from_variable = false;  // named by CLIENT_RUNNER_VARIABLE, else found on PATH
};

// Nothing where Windows programs start by themselves; else the program named by
// HOLLIMAR_CLIENT_RUNNER (a path, or a name looked up on PATH), else `wine` from PATH. Throws
// an error that says what to install when there is none.
std::optional<ClientRunner> client_runner();

// Starts the client from `exe` in the game folder, through `runner` when there is one (the
// runner gets the absolute path of `exe`, then the arguments, and a process group of its own,
// so Ctrl+C in the terminal reaches this program only). Without a runner (Windows) the client
// gets the raw command line: the absolute path of `exe` in double quotes, then the arguments
// joined with single spaces. The client is never ended from here. Throws std::system_error
// when the system cannot start it.
platform::Child spawn_client(const ClientInstall& install, const std::filesystem::path& exe,
                             const std::vector<std::string>& args,
                             const std::optional<ClientRunner>& runner);

}  // namespace hollimar::client
