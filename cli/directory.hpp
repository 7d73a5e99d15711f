// The drivers of the `directory` subcommands: join the waitlist, sign in, list the public
// stables and list the user's own. Explanations go to standard error and the token alone to
// standard output, written last, so a failure leaves standard output empty.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/console.hpp"
#include "link/directory.hpp"

namespace hollimar::cli {

// Where a directory driver's texts go and where its password comes from.
struct DirectoryConsole {
  Print out = print_stdout;
  Print err = print_stderr;
  // The first line of standard input, line break included (at its end, what is there).
  std::function<std::string()> stdin_line;
  // The console prompt without echo.
  std::function<std::string(std::string_view prompt)> ask_password;
  // Test hook: the HTTP client's tuning (time-outs, trusted certificate).
  std::optional<http_client::Options> tuning;
};

// The console of the process: standard streams, standard input and the terminal.
DirectoryConsole process_console();

// "{label} as {name} ({email}). The account is on the waitlist{ (number N)}; the token works
// for the stable directory once an admin approves it.\n" on standard error.
void print_waitlist_notice(std::string_view label, const directory::User& user, const Print& err);

// The row of `directory list` for one stable, with its "riding now" line when riders are in.
std::string list_rows(const directory::ServerSummary& stable);
// The row of `directory mine` for one stable.
std::string mine_row(const directory::MyServer& stable);

boost::asio::awaitable<void> run_directory(Directory command,
                                           boost::asio::thread_pool::executor_type blocking,
                                           DirectoryConsole console);

}  // namespace hollimar::cli
