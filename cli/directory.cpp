/*
 * Carries out one `directory` subcommand: run_directory picks a driver by the alternative the
 * command holds, and the driver builds a client, awaits its request and prints the reply through
 * the console it was given. Nothing of a reply is printed until the request has succeeded, and
 * failures leave as exceptions. Names, e-mail addresses, languages and riders received from the
 * service go through strip_controls, so they can't put control characters on the terminal.
 */
#include "cli/directory.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/text.hpp"
#include "cli/logging.hpp"
#include "platform/platform.hpp"

namespace hollimar::cli {

namespace asio = boost::asio;
using directory::AccountStatus;
using directory::DirectoryClient;

namespace {

// Reads byte by byte and stops after the first line break, so later input isn't taken from the
// stream. Input "abc" without a break returns "abc", and input already at its end returns an empty
// string.
std::string read_stdin_line() {
  std::string line;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      // fgetc returns EOF both at the end and on a failed read; only ferror tells them apart.
      // Without this check a read error would pass for a short or empty line.
      if (std::ferror(stdin)) throw std::system_error(errno, std::generic_category());
      return line;
    }
    line += static_cast<char>(c);
    if (c == '\n') return line;
  }
}

// Removes every trailing CR and LF, so "pw\r\n" becomes "pw". Spaces stay, since they can belong
// to a password.
std::string trim_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// The client made here carries no account token; the drivers that act with one add it through
// with_token.
DirectoryClient make_client(const DirectorySite& site, asio::thread_pool::executor_type blocking,
                            const DirectoryConsole& console) {
  return DirectoryClient::create(site.directory_url, std::move(blocking), console.tuning);
}

// The command and console are taken by value, so they live in the coroutine's frame across the
// network wait.
asio::awaitable<void> run_register(DirectoryRegister c, asio::thread_pool::executor_type blocking,
                                   DirectoryConsole console) {
  const DirectoryClient client = make_client(c.site, blocking, console);
  const std::string device = device_name();
  const directory::Session session = co_await client.register_account(c.email, c.username, device);
  // The returned status isn't looked at: a successful registration is reported as waitlisted.
  print_waitlist_notice("Joined the waitlist", session.user, console.err);
  console.err(
      "You'll get an email with a link to choose your password when you're in.\n"
      "Keep this token secret:\n");
  console.out(session.token + "\n");
}

asio::awaitable<void> run_login(DirectoryLogin c, asio::thread_pool::executor_type blocking,
                                DirectoryConsole console) {
  // The password is read and checked before the client exists, so an empty one fails without a
  // request.
  std::string password;
  if (c.password_stdin) {
    // The context names the source that failed, the standard input here or the prompt below.
    password = error::with_context("reading the password from standard input",
                                   [&] { return console.stdin_line(); });
  } else {
    password = error::with_context("reading the password",
                                   [&] { return console.ask_password("Password: "); });
  }
  // Both sources are trimmed alike; a line holding only "\r\n" becomes empty and is refused by the
  // next check.
  password = trim_line_ends(std::move(password));
  if (password.empty()) error::fail("no password given");

  const DirectoryClient client = make_client(c.site, blocking, console);
  const std::string device = device_name();
  const directory::Session session = co_await client.login(c.email, password, device);
  // Decided before the token is printed: a status other than approved or waitlisted fails the run
  // even though the login itself succeeded, and standard output stays empty.
  switch (session.user.status) {
    case AccountStatus::Approved:
      console.err(fmt::format("Signed in as {} ({}).\n",
                              text::strip_controls(session.user.username),
                              text::strip_controls(session.user.email)));
      break;
    case AccountStatus::Waitlisted:
      print_waitlist_notice("Signed in", session.user, console.err);
      break;
    default:
      error::fail("this account can't use the directory");
  }
  console.err("Keep this token secret; pass it to `hollimar serve --directory-token`:\n");
  // Only the token goes to standard output, so redirecting that stream captures it without the
  // explanations.
  console.out(session.token + "\n");
}

asio::awaitable<void> run_list(DirectoryList c, asio::thread_pool::executor_type blocking,
                               DirectoryConsole console) {
  const DirectoryClient client =
      make_client(c.site, blocking, console).with_token(c.directory_token);
  directory::ServerListQuery query{c.search, c.online, c.language, c.page};
  const directory::ServerPage page = co_await client.list_servers(std::move(query));
  // The whole page is decoded before anything is printed.
  std::string out;
  if (page.data.empty()) out += "No stables found.\n";
  for (const auto& stable : page.data) out += list_rows(stable);
  // A last page of 0 is shown as 1, so an empty result on page 1 reads "page 1 of 1 (0 stables)".
  out += fmt::format("page {} of {} ({} stables)\n", page.meta.current_page,
                     page.meta.last_page == 0 ? 1u : page.meta.last_page, page.meta.total);
  // The rows and the page line go out in one call, so a failure while formatting leaves no partial
  // list.
  console.out(out);
}

asio::awaitable<void> run_mine(DirectoryMine c, asio::thread_pool::executor_type blocking,
                               DirectoryConsole console) {
  const DirectoryClient client =
      make_client(c.site, blocking, console).with_token(c.directory_token);
  const std::vector<directory::MyServer> mine = co_await client.my_servers();
  std::string out;
  if (mine.empty()) {
    out +=
        "You have no stables in the directory yet. Create one on the website or in the "
        "launcher.\n";
  }
  for (const auto& stable : mine) out += mine_row(stable);
  console.out(out);
}

}  // namespace

// Only the two inputs are set here; the outputs keep their defaults from the struct and the tuning
// stays empty.
DirectoryConsole process_console() {
  DirectoryConsole console;
  console.stdin_line = read_stdin_line;
  console.ask_password = [](std::string_view prompt) { return platform::read_password(prompt); };
  return console;
}

void print_waitlist_notice(std::string_view label, const directory::User& user, const Print& err) {
  // Position 7 gives " (number 7)"; without a position the sentence closes up with no gap.
  const std::string number =
      user.waitlist_position ? fmt::format(" (number {})", *user.waitlist_position) : "";
  err(fmt::format(
      "{} as {} ({}). The account is on the waitlist{}; the token works for the "
      "stable directory once an admin approves it.\n",
      label, text::strip_controls(user.username), text::strip_controls(user.email), number));
}

std::string list_rows(const directory::ServerSummary& s) {
  // The widths are minimums: id 42 is padded to six characters, while a seven-digit id is printed
  // whole and shifts its row. A missing language shows as "--", which keeps the two-character
  // column filled.
  std::string out = fmt::format("{:>6}  {:<7}  {:>3} of {:<3} riders  {:<2}  {}  (by {}){}\n", s.id,
                                s.online ? "online" : "offline", s.players_online, s.max_players,
                                s.language ? text::strip_controls(*s.language) : std::string("--"),
                                text::strip_controls(s.name), text::strip_controls(s.owner),
                                s.requires_password ? "  [password]" : "");
  if (!s.players.empty()) {
    std::string names;
    for (const auto& player : s.players) {
      if (!names.empty()) names += ", ";
      names += text::strip_controls(player);
    }
    // The empty string padded to eight gives the indent: six for the id and two for the gap, so
    // the line starts under the online column.
    out += fmt::format("{:>8}riding now: {}\n", "", names);
  }
  return out;
}

// Any visibility other than Public is shown as "unlisted".
std::string mine_row(const directory::MyServer& m) {
  return fmt::format("{:>6}  {:<7}  {:<8}  {}\n", m.summary.id,
                     m.summary.online ? "online" : "offline",
                     m.visibility == directory::Visibility::Public ? "public" : "unlisted",
                     text::strip_controls(m.summary.name));
}

asio::awaitable<void> run_directory(Directory command, asio::thread_pool::executor_type blocking,
                                    DirectoryConsole console) {
  // get_if points into `command`, which this coroutine's frame owns; each driver gets its
  // alternative moved out, and the awaits keep the frame alive until the driver ends.
  if (auto* c = std::get_if<DirectoryRegister>(&command.command)) {
    co_await run_register(std::move(*c), std::move(blocking), std::move(console));
  } else if (auto* l = std::get_if<DirectoryLogin>(&command.command)) {
    co_await run_login(std::move(*l), std::move(blocking), std::move(console));
  } else if (auto* s = std::get_if<DirectoryList>(&command.command)) {
    co_await run_list(std::move(*s), std::move(blocking), std::move(console));
  } else if (auto* m = std::get_if<DirectoryMine>(&command.command)) {
    co_await run_mine(std::move(*m), std::move(blocking), std::move(console));
  }
}

}  // namespace hollimar::cli
