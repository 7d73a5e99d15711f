/*
 * Takes the program from raw arguments to a finished subcommand, and turns a failure into an exit
 * code and a report. The arguments are parsed first and the parser's texts go to the console; only
 * a command line that was accepted goes on to the data directory, logging and its driver. The
 * driver is picked by the type held in the parsed command: some are plain calls, others are
 * coroutines that the calling thread waits for. Exceptions pass through `run` untouched, and
 * `failed_end` decides what the process ends with.
 */
#include "cli/run.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "cli/command_line.hpp"
#include "cli/directory.hpp"
#include "cli/drivers.hpp"
#include "cli/join.hpp"
#include "cli/logging.hpp"
#include "cli/play.hpp"
#include "cli/serve.hpp"
#include "cli/server_config.hpp"
#include "cli/stable_lock.hpp"
#include "platform/platform.hpp"

namespace hollimar::cli {

namespace {

namespace fs = std::filesystem;

void write_all(std::FILE* stream, const std::string& text) {
  // An empty text leaves the stream alone, without even a flush. The results of the write and the
  // flush are dropped, so a failed write does not change the exit code.
  if (text.empty()) return;
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

// One driver per subcommand. Each runs after the data directory is chosen and logging is up.
struct Drivers {
  // References are enough here: the visitor lives only for the `std::visit` call in `run`, where
  // the path is a local that outlives it.
  async::Runtime& runtime;
  const fs::path& data_dir;

  StableSetup stable_setup() const {
    StableSetup setup;
    // True for exactly one worker: a count of 1 gives true, 4 gives false.
    setup.one_thread = runtime.worker_count() == 1;
    setup.engine_thread = runtime.dedicated();
    return setup;
  }

  void operator()(const Serve& c) {
    lock_data_folder_until_exit();
    StableSetup setup = stable_setup();
    async::block_on(runtime,
                    run_serve(data_dir, c, runtime.blocking().get_executor(), std::move(setup)));
  }
  void operator()(const Play& c) {
    lock_data_folder_until_exit();
    StableSetup setup = stable_setup();
    async::block_on(runtime,
                    run_play(data_dir, c, runtime.blocking().get_executor(), std::move(setup)));
  }
  void operator()(const Join& c) {
    friends::JoinOptions options;
    async::block_on(runtime,
                    run_join(data_dir, c, runtime.blocking().get_executor(), std::move(options)));
  }
  void operator()(const ProbeInvite& c) {
    Print print = print_stdout;
    async::block_on(runtime, run_probe_invite(data_dir, c, runtime.blocking().get_executor(),
                                              std::move(print)));
  }
  void operator()(const Inspect& c) { run_inspect(c); }
  void operator()(const Launchline& c) { run_launchline(data_dir, c); }
  void operator()(const Probe& c) {
    Print print = print_stdout;
    async::block_on(runtime, run_probe_command(data_dir, c, std::move(print)));
  }
  void operator()(const Accounts&) { run_accounts(data_dir); }
  void operator()(const ResetCharacter& c) { run_reset_character(data_dir, c); }
  void operator()(const Directory& c) {
    DirectoryConsole console = process_console();
    async::block_on(runtime,
                    run_directory(c, runtime.blocking().get_executor(), std::move(console)));
  }

  // The stable commands first of all, before a port or the database is touched. The lock
  // outlasts the stable's tasks, which a failed run leaves to the runtime's end.
  void lock_data_folder_until_exit() {
    // The shared pointer hands the lock to the runtime. Held in a local variable, it would be
    // released as this method returns, before the stable has started.
    runtime.keep_until_stopped(std::make_shared<platform::FileLock>(lock_data_folder(data_dir)));
  }
};

}  // namespace

FailedEnd failed_end(const std::exception_ptr& failure) {
  if (error::is_internal_fault(failure)) {
    std::string report;
    for (const std::string& message : error::chain(failure)) {
      // An empty report marks the first message, so a chain of "a" and "b" becomes "internal
      // fault: a: b".
      report += report.empty() ? "internal fault: " : ": ";
      report += message;
    }
    return {101, report + "\n"};
  }
  return {1, error::format_report(error::chain(failure))};
}

int run(async::Runtime& runtime, int argc, char** argv) {
  // UTF-8 on every system (Windows hands `argv` over in its code page).
  const std::vector<std::string> all = platform::utf8_arguments(argc, argv);
  // Skips the program name. With an empty list the minimum is 0, so the range never starts past
  // the end.
  const std::vector<std::string> args(all.begin() + std::min<std::ptrdiff_t>(std::ssize(all), 1),
                                      all.end());
  std::ostringstream out;
  std::ostringstream err;
  ParseResult parsed = parse_command_line(args, out, err);
  // Each text is written whole, in one go.
  write_all(stdout, out.str());
  write_all(stderr, err.str());
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) return exit->code;

  const Cli& cli = std::get<Cli>(parsed);
  const fs::path data_dir = choose_data_dir(cli.data_dir);
  init_logging(data_dir, runtime.worker_count() > 1);

  std::visit(Drivers{runtime, data_dir}, cli.command);
  return 0;
}

}  // namespace hollimar::cli
