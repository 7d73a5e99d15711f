/*
 * Turns argument words into a typed record in two passes over one description of the command line.
 * Grammar registers subcommands, options and validators; CLI11 fills it with raw text, and Matches
 * reads that text back by argument id to build one alternative of Commands. The ids tie the passes
 * together: a reader may ask only for ids that the grammar registered under the same subcommand.
 * parse_command_line fixes the order, dealing with parser errors and the help subcommand before it
 * reads values. Bad user input ends as a ParseExit, while a mismatch between the two passes is
 * thrown as InternalFault.
 */
#include "cli/command_line.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "platform/file.hpp"

namespace hollimar::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* ABOUT = "Hollimar: play the 2016 client on your own server";
constexpr const char* DATA_ENV = "HOLLIMAR_DATA";
constexpr const char* DIRECTORY_URL_ENV = "HOLLIMAR_DIRECTORY_URL";
constexpr const char* DIRECTORY_TOKEN_ENV = "HOLLIMAR_DIRECTORY_TOKEN";
constexpr const char* DIRECTORY_URL_HELP =
    "Stable directory website (http://127.0.0.1:8000 for a local test site)";
constexpr const char* EXAMPLE_INVITE = "quiet-meadow-pony-trail.trycloudflare.com/WQ4NB7TZ3H";
constexpr const char* HELP_COMMAND_ABOUT =
    "Print this message or the help of the given subcommand(s)";

// The parser reads environment variables itself and ignores empty values; so do we when we
// decide whether anything was given.
bool env_given(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Maps an argument id to its option name, so "data_dir" becomes "--data-dir". Grammar registers
// under this name and Matches looks up by it, so both sides have to use the same id.
std::string long_name(std::string_view id) {
  std::string name = "--";
  for (char c : id) name.push_back(c == '_' ? '-' : c);
  return name;
}

std::string value_name(std::string_view id) { return text::to_upper_ascii(id); }

// Help layout: "--bind <BIND>", then the help text with the environment variable (its value
// unless it is a secret) and the default.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(40); }

  std::string make_option_opts(const CLI::Option* opt) const override {
    // Positionals and flags show no value. A flag is recognised by its expected maximum of zero
    // values.
    if (opt->get_positional() || opt->get_expected_max() == 0) return {};
    return " <" + opt->get_type_name() + ">";
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string out = opt->get_description();
    const auto append = [&out](const std::string& piece) {
      if (!out.empty()) out.push_back(' ');
      out += piece;
    };
    std::string env = opt->get_envname();
    // The copies of --data-dir under the subcommands leave the variable to the top level.
    if (env.empty() && opt->get_name(false, true) == "--data-dir") env = DATA_ENV;
    if (!env.empty()) {
      if (env == DIRECTORY_TOKEN_ENV) {
        append("[env: " + env + "]");
      } else {
        // An unset variable gives a null pointer, which must not be appended to a string, so it
        // prints as "NAME=" with nothing after it.
        const char* value = std::getenv(env.c_str());
        append("[env: " + env + "=" + (value != nullptr ? value : "") + "]");
      }
    }
    if (opt->get_expected_max() != 0 && !opt->get_default_str().empty()) {
      append("[default: " + opt->get_default_str() + "]");
    }
    return out;
  }
};

// Builds a validator in CLI11's form: an empty result accepts the value and other text is the
// error message. The value is only tested here, not converted; Matches converts it later.
CLI::Validator number_check(std::string expected, bool (*accepts)(std::string_view)) {
  return CLI::Validator(
      [expected = std::move(expected), accepts](std::string& value) -> std::string {
        if (accepts(value)) return {};
        return fmt::format("invalid value '{}': {} was expected", value, expected);
      },
      "", "");
}

// Gives number_check a plain function pointer for each integer width. The width sets the range:
// for std::uint16_t "65535" passes and "65536" is refused.
template <typename T>
bool accepts_decimal(std::string_view text) {
  return parse_decimal<T>(text).has_value();
}

// Four decimal parts of 0 to 255 without leading zeros, the only IPv4 form the POSIX reader
// takes.
bool is_dotted_quad(std::string_view text) {
  // Takes one part per round. "1.2.3" runs out of dots with parts at 3 and fails, "1.2.3.4.5" ends
  // at 5 and fails, and a trailing dot leaves an empty last part, which is refused.
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The order of these tests matters: std::stoi throws on text without digits and on overflow,
    // so it runs only once the part is known to be one to three digits.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

// The standard text forms only, the same on every system: Asio reads addresses with the
// system's reader, and Windows' also takes shorthand and numeric forms ("1.2.3", "0x7f.1").
bool is_standard_address_text(std::string_view text) {
  // A colon decides the family: without one, the text can only be a dotted quad.
  if (text.find(':') == std::string_view::npos) return is_dotted_quad(text);
  // IPv6: hex groups and colons, and a dotted quad at the end only.
  const auto hex_or_colon = [](char c) {
    // The cast is needed because std::isxdigit is undefined for a negative char, which a byte of
    // non-ASCII text can be.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':';
  };
  const std::string_view tail = text.substr(text.rfind(':') + 1);
  if (tail.find('.') != std::string_view::npos) {
    return is_dotted_quad(tail) &&
           std::ranges::all_of(text.substr(0, text.size() - tail.size()), hex_or_colon);
  }
  // This tests characters, not structure: ":::" passes here and is left for make_address to
  // refuse.
  return std::ranges::all_of(text, hex_or_colon);
}

// Returns nothing for bad text instead of throwing. The validators call it during the parse and
// Matches calls it again when reading, so both passes accept the same addresses.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  // Plain addresses only: no zone index ("fe80::1%eth0"), which would look up interfaces.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  if (!is_standard_address_text(text)) return std::nullopt;
  boost::system::error_code ec;
  // The overload with an error code reports malformed text without an exception.
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text) {
  const auto address = parse_ip(text);
  if (!address || !address->is_v4()) return std::nullopt;
  return address->to_v4();
}

CLI::Validator ip_check(bool v4_only) {
  return CLI::Validator(
      [v4_only](std::string& value) -> std::string {
        if (v4_only ? parse_ipv4(value).has_value() : parse_ip(value).has_value()) return {};
        return fmt::format("invalid value '{}': an {} address was expected", value,
                           v4_only ? "IPv4" : "IPv4 or IPv6");
      },
      "", "");
}

// The description of the whole command line, built anew for every parse.
class Grammar {
 public:
  // The object must stay where it was built: the callback on `directory` captures this, and the
  // help subcommands write into help_path_ by reference.
  Grammar() : app_(std::make_unique<CLI::App>(ABOUT, "hollimar")) {
    // Must come before the subcommands are added, because CLI11 copies the parent's formatter into
    // a subcommand when it is created.
    app_->formatter(std::make_shared<HelpFormatter>());
    app_->set_version_flag("-V,--version", fmt::format("hollimar {}", PROGRAM_VERSION));
    // Only the top level gets the variable. If the subcommands read it too, read_data_dir would
    // find it at the deeper level and let it override a --data-dir typed before the subcommand.
    data_dir(*app_)->envname(DATA_ENV);
    // Exactly one. The minimum makes a missing subcommand an error and is what leftover_words
    // looks at; the maximum keeps a later word, such as "serve" in "help serve", an argument of
    // the first subcommand.
    app_->require_subcommand(1);

    serve();
    play();
    join();
    probe_invite();
    inspect();
    launchline();
    probe();
    command("accounts", "List accounts and their characters");
    reset_character();
    directory();
    help_command(*app_);
  }

  CLI::App& app() { return *app_; }
  CLI::App& directory_app() { return *directory_; }
  // True when `directory` was reached with nothing after it.
  bool directory_empty() const { return directory_empty_; }
  const std::vector<std::string>& help_path() const { return help_path_; }
  const std::set<std::string>& flags() const { return flags_; }

 private:
  // Adds a subcommand under the parent, or at the top level when the parent is null, and gives it
  // its own --data-dir so that the option may also follow the name. read_data_dir relies on that
  // option being present at each level it visits.
  CLI::App* command(const char* name, const char* about, CLI::App* parent = nullptr) {
    CLI::App* sub = (parent != nullptr ? parent : app_.get())->add_subcommand(name, about);
    data_dir(*sub);
    return sub;
  }

  CLI::Option* data_dir(CLI::App& cmd) {
    return value(cmd, "data_dir",
                 "Data directory (database, logs, runtime copy of the client exe)");
  }

  CLI::Option* value(CLI::App& cmd, std::string_view id, std::string help = {}) {
    // The empty callback means that no variable is bound: the text stays in the option until
    // Matches asks for it. The returned pointer belongs to the app and serves to chain defaults
    // and checks.
    CLI::Option* opt = cmd.add_option(long_name(id), CLI::callback_t{}, std::move(help), false);
    opt->type_name(value_name(id));
    return opt;
  }

  CLI::Option* flag(CLI::App& cmd, std::string_view id, const std::string& help) {
    // Recorded for reject_flag_values. The set spans all subcommands, so a name must not be a flag
    // under one of them and take a value under another.
    flags_.insert(long_name(id));
    // A const text is the help; a mutable one would be taken as the flag's target variable.
    return cmd.add_flag(long_name(id), help);
  }

  // Shared by the subcommands whose record holds a ServerArgs, and read back by read_server_args.
  // The first four options need their defaults, since the reader treats them as required;
  // game_config may be absent.
  void server_args(CLI::App& cmd) {
    value(cmd, "bind",
          "Address to listen on. Use 0.0.0.0 to accept other computers (private multiplayer)")
        ->default_str("127.0.0.1")
        ->check(ip_check(false));
    // IPv4 only, because ServerArgs stores this address as an address_v4, while bind may be of
    // either family.
    value(cmd, "advertise", "Address handed to game clients")
        ->default_str("127.0.0.1")
        ->check(ip_check(true));
    value(cmd, "udp_port")
        ->default_str(std::to_string(31416))
        ->check(number_check("a whole number from 0 to 65535", accepts_decimal<std::uint16_t>));
    value(cmd, "http_port")
        ->default_str(std::to_string(31417))
        ->check(number_check("a whole number from 0 to 65535", accepts_decimal<std::uint16_t>));
    value(cmd, "game_config", "Optional JSON file with `GameConfig` overrides");
  }

  void display_args(CLI::App& cmd) {
    CLI::Option* windowed = value(cmd, "windowed", "Windowed mode, e.g. 1600x900");
    // One call is enough: CLI11 applies an exclusion in both directions, so giving both options is
    // refused whichever comes first.
    value(cmd, "fullscreen", "Fullscreen resolution, e.g. 1920x1080")->excludes(windowed);
    value(cmd, "language",
          "Language code passed to the game, e.g. EN (default: English if installed)");
    value(cmd, "window_name",
          "Run under a different window name. The game allows one window per name, so this lets "
          "a second client (e.g. joining your own stable for testing) run on the same PC");
  }

  // Returns the --share option so that serve can exclude it from --local-invite.
  CLI::Option* share_args(CLI::App& cmd) {
    CLI::Option* share = flag(
        cmd, "share",
        "Open the stable to friends through a Cloudflare quick tunnel and print an invite code");
    // The dependency runs one way: --install-cloudflared without --share is refused, but --share
    // alone is fine.
    flag(cmd, "install_cloudflared",
         "Download cloudflared from Cloudflare's GitHub releases if it is not installed")
        ->needs(share);
    return share;
  }

  CLI::Option* directory_url(CLI::App& cmd) {
    return value(cmd, "directory_url", DIRECTORY_URL_HELP)
        ->envname(DIRECTORY_URL_ENV)
        ->default_str(std::string(DEFAULT_DIRECTORY_URL));
  }

  void serve() {
    CLI::App* cmd = command("serve", "Run the server until Ctrl+C");
    server_args(*cmd);
    value(*cmd, "names_from", "A game folder whose text tables turn creator name keys into names");
    CLI::Option* share = share_args(*cmd);
    flag(*cmd, "local_invite",
         "For testing with a stable directory on this PC: share 127.0.0.1:<port>/<SECRET> "
         "(reachable from this PC only) instead of opening a tunnel")
        ->excludes(share);
    directory_url(*cmd);
    CLI::Option* token =
        value(*cmd, "directory_token",
              "Token from `hollimar directory login`; lists the stable while it is shared")
            ->envname(DIRECTORY_TOKEN_ENV);
    CLI::Option* server =
        value(*cmd, "directory_server",
              "Id of your stable in the directory (see `hollimar directory mine`)")
            ->check(number_check("a whole number from 0 to 18446744073709551615",
                                 accepts_decimal<std::uint64_t>));
    // Unlike excludes, needs works in one direction only, so it is set both ways: a token without
    // a stable id is a usage error, and so is an id without a token.
    token->needs(server);
    server->needs(token);
  }

  void play() {
    CLI::App* cmd = command("play", "Start a local server and launch the game client against it");
    value(*cmd, "client", "Game folder (the one containing PXStudioRuntimeMMO.exe)")->required();
    value(*cmd, "user", "Local account name (letters, digits, _ - .)")->default_str("rider");
    display_args(*cmd);
    share_args(*cmd);
    server_args(*cmd);
  }

  void join() {
    CLI::App* cmd =
        command("join", "Join a friend's stable with their invite code and start the game");
    value(*cmd, "invite", std::string("Invite code, e.g. ") + EXAMPLE_INVITE)->required();
    value(*cmd, "client")->required();
    value(*cmd, "user", "Your rider account name on the friend's stable")->default_str("rider");
    display_args(*cmd);
  }

  void probe_invite() {
    CLI::App* cmd = command(
        "probe-invite",
        "Join a friend's stable with the self-test client (no game) to check the connection");
    value(*cmd, "invite")->required();
    value(*cmd, "user")->default_str("selftest");
  }

  void inspect() {
    CLI::App* cmd = command("inspect", "Check a game folder");
    value(*cmd, "client")->required();
  }

  void launchline() {
    CLI::App* cmd =
        command("launchline",
                "Print the launch command line for an account (server must be running separately)");
    value(*cmd, "user")->required();
    server_args(*cmd);
  }

  void probe() {
    CLI::App* cmd = command("probe", "Run the built-in self-test client against a running server");
    value(*cmd, "user")->default_str("selftest");
    server_args(*cmd);
  }

  void reset_character() {
    CLI::App* cmd =
        command("reset-character",
                "Delete an account's character so the game's character creator opens next time");
    value(*cmd, "user")->required();
  }

  void directory() {
    const std::string about = fmt::format(
        "Your {} account and the members' stable directory: join the waitlist, sign in, "
        "browse, find your stables' ids",
        SITE_HOST);
    directory_ = command("directory", about.c_str());
    // CLI11 calls this on reaching the word `directory`, with the number of words still to parse:
    // 0 for "directory", 1 for "directory list". The result is stored before the missing
    // subcommand raises its error, so the error handler can still read it.
    directory_->preparse_callback(
        [this](std::size_t remaining) { directory_empty_ = remaining == 0; });

    const std::string register_about = fmt::format(
        "Join the {} waitlist with an email and a username. The password is chosen later from "
        "the welcome email; prints a token for `directory mine`/`list` that starts working once "
        "an admin approves the account",
        SITE_HOST);
    CLI::App* reg = command("register", register_about.c_str(), directory_);
    directory_url(*reg);
    value(*reg, "email")->required();
    value(*reg, "username", "Your rider name everywhere (3 to 24 letters, digits, _ - or .)")
        ->required();

    CLI::App* login =
        command("login", "Sign in and print a token for `serve --directory-token`", directory_);
    directory_url(*login);
    value(*login, "email")->required();
    flag(*login, "password_stdin",
         "Read the password from the first line of standard input instead of asking");

    CLI::App* list =
        command("list", "List public stables (members only: needs an approved account's token)",
                directory_);
    directory_url(*list);
    // Required, but the environment variable satisfies that as well as the option does.
    value(*list, "directory_token")->envname(DIRECTORY_TOKEN_ENV)->required();
    value(*list, "search", "Search names and descriptions");
    value(*list, "language", "Only stables in this language, e.g. NL");
    flag(*list, "online", "Only stables that are open right now");
    value(*list, "page")
        ->default_str(std::to_string(1))
        ->check(
            number_check("a whole number from 0 to 4294967295", accepts_decimal<std::uint32_t>));

    CLI::App* mine = command("mine", "List your own stables with their ids", directory_);
    directory_url(*mine);
    value(*mine, "directory_token")->envname(DIRECTORY_TOKEN_ENV)->required();

    // Gives this level the same rule as the top one, so leftover_words can also name an unknown
    // word typed after `directory`.
    directory_->require_subcommand(1);
    help_command(*directory_);
  }

  void help_command(CLI::App& parent) {
    // Not made with command(), so it has no --data-dir, and read_commands has no branch for it.
    // parse_command_line therefore has to deal with it before the reading pass.
    CLI::App* help = parent.add_subcommand("help", HELP_COMMAND_ABOUT);
    // CLI11 appends the words to help_path_ itself: "help directory list" leaves "directory" and
    // "list". Both help subcommands share the vector, which works because one run selects only one
    // of them.
    help->add_option("subcommand", help_path_, "The subcommand whose help to print");
  }

  // Owns the subcommands and options. The raw pointers held and returned by this class point into
  // it and must not outlive it.
  std::unique_ptr<CLI::App> app_;
  CLI::App* directory_ = nullptr;
  bool directory_empty_ = false;
  std::vector<std::string> help_path_;
  std::set<std::string> flags_;
};

// A flag takes no value: "--share=true" is refused like "--share=x".
void reject_flag_values(const std::vector<std::string>& args, const std::set<std::string>& flags) {
  // Looks at the raw words before the parser does, because CLI11 itself would take "--share=true"
  // as a valid way to set a flag.
  for (const std::string& arg : args) {
    // After a bare "--" the words are positional, even if they look like options.
    if (arg == "--") return;
    // Splits at the first "=", so "--share=true" gives the name "--share" and the rest as its
    // value. Words with no "=" are left to the parser.
    const auto eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = arg.substr(0, eq);
    if (flags.contains(name)) {
      // Derives from CLI::ParseError, so it is reported like the parser's own errors as long as
      // the call stays inside the same try block.
      throw CLI::ArgumentMismatch(
          fmt::format("{} takes no value, but '{}' was given", name, arg.substr(eq + 1)));
    }
  }
}

// A value that the parse result should hold but does not: the reader's own usage error.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A ReadError is caught in parse_command_line and printed as a usage error. An InternalFault is
// not caught there and reaches the caller.
[[noreturn]] void missing(std::string_view id) {
  throw ReadError(fmt::format("the following required argument was not provided: {}", id));
}

// The parse result of one (sub)command, read by argument id.
class Matches {
 public:
  // Keeps a reference only, so the app must outlive this object. Options are looked up on this one
  // level, not on its parent or its subcommands.
  explicit Matches(const CLI::App& app) : app_(app) {}

  // The value from the command line, else the environment, else the default.
  std::optional<std::string> value(std::string_view id) const {
    const CLI::Option& opt = option(id);
    // CLI11 stores a value found in the environment as a result of the option, so the count is
    // above zero for both sources.
    if (opt.count() > 0) return opt.as<std::string>();
    // The default is plain text that no validator has seen. The typed readers below still parse
    // it, so a malformed default shows up as an InternalFault.
    if (!opt.get_default_str().empty()) return opt.get_default_str();
    return std::nullopt;
  }

  // For arguments that the grammar makes required or gives a default. One that may be absent has
  // to be read with an optional_ method, or its absence becomes an error.
  std::string text(std::string_view id) const {
    auto v = value(id);
    if (!v) missing(id);
    return std::move(*v);
  }
  std::optional<std::string> optional_text(std::string_view id) const { return value(id); }
  // Arguments are UTF-8 text; a path is made from them as such on every system.
  fs::path path(std::string_view id) const { return file::path_from_utf8(text(id)); }
  std::optional<fs::path> optional_path(std::string_view id) const {
    auto v = value(id);
    if (!v) return std::nullopt;
    return file::path_from_utf8(*v);
  }
  bool flag(std::string_view id) const { return option(id).count() > 0; }

  // T has to match the width checked in the grammar. If an option checked as std::uint32_t were
  // read as std::uint16_t, "70000" would pass the parse and then raise an InternalFault here.
  template <std::unsigned_integral T>
  T number(std::string_view id) const {
    return to_number<T>(id, text(id));
  }
  template <std::unsigned_integral T>
  std::optional<T> optional_number(std::string_view id) const {
    auto v = value(id);
    if (!v) return std::nullopt;
    return to_number<T>(id, *v);
  }

  boost::asio::ip::address ip(std::string_view id) const {
    auto address = parse_ip(text(id));
    if (!address) wrong_kind(id);
    return *address;
  }
  boost::asio::ip::address_v4 ipv4(std::string_view id) const {
    auto address = parse_ipv4(text(id));
    if (!address) wrong_kind(id);
    return *address;
  }

 private:
  const CLI::Option& option(std::string_view id) const {
    try {
      return *app_.get_option(long_name(id));
    } catch (const CLI::OptionNotFound&) {
      // An unknown id means that a reader and the grammar disagree, which no user input can cause,
      // so CLI11's lookup error is turned into an internal one that names the id and the
      // subcommand.
      throw error::InternalFault(
          fmt::format("the command line has no argument '{}' under '{}'", id, app_.get_name()));
    }
  }

  template <std::unsigned_integral T>
  static T to_number(std::string_view id, const std::string& text) {
    auto n = parse_decimal<T>(text);
    if (!n) wrong_kind(id);
    return *n;
  }

  // The grammar checked this value already; a mismatch is a defect, not a usage error.
  [[noreturn]] static void wrong_kind(std::string_view id) {
    throw error::InternalFault(fmt::format("argument '{}' holds a value of another kind", id));
  }

  const CLI::App& app_;
};

// The counterpart of Grammar::server_args: an option added there has no effect until it is read
// here, and an id read here but not registered there throws.
ServerArgs read_server_args(const Matches& m) {
  ServerArgs args;
  args.bind = m.ip("bind");
  args.advertise = m.ipv4("advertise");
  args.udp_port = m.number<std::uint16_t>("udp_port");
  args.http_port = m.number<std::uint16_t>("http_port");
  args.game_config = m.optional_path("game_config");
  return args;
}

DisplayArgs read_display_args(const Matches& m) {
  // Filled by position. All four fields have the same type, so the compiler would not notice a
  // swap; the order must follow DisplayArgs.
  return DisplayArgs{m.optional_text("windowed"), m.optional_text("fullscreen"),
                     m.optional_text("language"), m.optional_text("window_name")};
}

ShareArgs read_share_args(const Matches& m) {
  // Also by position, with two bools: share first, then install_cloudflared.
  return ShareArgs{m.flag("share"), m.flag("install_cloudflared")};
}

ListingArgs read_listing_args(const Matches& m) {
  ListingArgs args;
  args.local_invite = m.flag("local_invite");
  args.directory_url = m.text("directory_url");
  args.directory_token = m.optional_text("directory_token");
  args.directory_server = m.optional_number<std::uint64_t>("directory_server");
  return args;
}

DirectorySite read_directory_site(const Matches& m) { return {m.text("directory_url")}; }

// The one chosen subcommand of `app`.
const CLI::App& chosen(const CLI::App& app) {
  // Without a filter, get_subcommands returns the subcommands selected by the parse, not all those
  // registered.
  const auto selected = app.get_subcommands();
  if (selected.empty()) throw ReadError("a subcommand is required but one was not provided");
  return *selected.front();
}

// Reached when the grammar registers a subcommand for which the readers below have no branch. A
// new subcommand needs both.
[[noreturn]] void unrecognised(const std::string& name) {
  throw ReadError(fmt::format("the subcommand '{}' wasn't recognized", name));
}

DirectoryCommands read_directory_commands(const CLI::App& directory) {
  const CLI::App& sub = chosen(directory);
  const std::string& name = sub.get_name();
  // Bound to the inner subcommand, because options such as --email are registered on `login` and
  // not on `directory`.
  const Matches m(sub);
  if (name == "register") {
    DirectoryRegister c;
    c.site = read_directory_site(m);
    c.email = m.text("email");
    c.username = m.text("username");
    return c;
  }
  if (name == "login") {
    DirectoryLogin c;
    c.site = read_directory_site(m);
    c.email = m.text("email");
    c.password_stdin = m.flag("password_stdin");
    return c;
  }
  if (name == "list") {
    DirectoryList c;
    c.site = read_directory_site(m);
    c.directory_token = m.text("directory_token");
    c.search = m.optional_text("search");
    c.language = m.optional_text("language");
    c.online = m.flag("online");
    c.page = m.number<std::uint32_t>("page");
    return c;
  }
  if (name == "mine") {
    DirectoryMine c;
    c.site = read_directory_site(m);
    c.directory_token = m.text("directory_token");
    return c;
  }
  unrecognised(name);
}

Commands read_commands(const CLI::App& app) {
  const CLI::App& sub = chosen(app);
  const std::string& name = sub.get_name();
  // Covers the options of the chosen subcommand only. A --data-dir given at any level is collected
  // separately by read_data_dir.
  const Matches m(sub);
  if (name == "serve") {
    Serve c;
    c.server = read_server_args(m);
    c.names_from = m.optional_path("names_from");
    c.share = read_share_args(m);
    c.listing = read_listing_args(m);
    return c;
  }
  if (name == "play") {
    Play c;
    c.client = m.path("client");
    c.user = m.text("user");
    c.display = read_display_args(m);
    c.share = read_share_args(m);
    c.server = read_server_args(m);
    return c;
  }
  if (name == "join") {
    Join c;
    c.invite = m.text("invite");
    c.client = m.path("client");
    c.user = m.text("user");
    c.display = read_display_args(m);
    return c;
  }
  // Both fields are strings filled by position, invite first and then user.
  if (name == "probe-invite") return ProbeInvite{m.text("invite"), m.text("user")};
  if (name == "inspect") return Inspect{m.path("client")};
  if (name == "launchline") {
    Launchline c;
    c.user = m.text("user");
    c.server = read_server_args(m);
    return c;
  }
  if (name == "probe") {
    Probe c;
    c.user = m.text("user");
    c.server = read_server_args(m);
    return c;
  }
  if (name == "accounts") return Accounts{};
  if (name == "reset-character") return ResetCharacter{m.text("user")};
  // Passes on the subcommand itself instead of m, since the values sit one level deeper. The
  // result is a variant inside a variant.
  if (name == "directory") return Directory{read_directory_commands(sub)};
  unrecognised(name);
}

// --data-dir may stand before or after the subcommand's name; a later one wins, and one from
// the command line always wins over HOLLIMAR_DATA (read by the top level only).
std::optional<fs::path> read_data_dir(const CLI::App& app) {
  std::optional<fs::path> result;
  for (const CLI::App* level = &app; level != nullptr;) {
    // A level without a value leaves the earlier result alone. For "--data-dir A serve --data-dir
    // B" the top level gives A and `serve` replaces it with B; without the second option A stays.
    if (auto v = Matches(*level).optional_path("data_dir")) result = std::move(v);
    const auto selected = level->get_subcommands();
    level = selected.empty() ? nullptr : selected.front();
  }
  return result;
}

Cli read_cli(const CLI::App& app) {
  Cli cli;
  cli.command = read_commands(app);
  cli.data_dir = read_data_dir(app);
  return cli;
}

// "hollimar directory list" for the `list` description.
std::string usage_name(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) {
    name = p->get_name() + " " + name;
  }
  return name;
}

// The help of one description itself, never of a subcommand chosen under it.
std::string help_of(const CLI::App& app) {
  // Calls the formatter directly because App::help hands over to the selected subcommand: for
  // "help serve" that would describe `help` once the top level is asked for its text.
  return app.get_formatter()->make_help(&app, usage_name(app), CLI::AppFormatMode::Normal);
}

// The `help` subcommand: the help of the named subcommand (or of its parent) on `out`.
int show_help_command(const CLI::App& help, const std::vector<std::string>& path, std::ostream& out,
                      std::ostream& err) {
  // Names are resolved from the level that holds this `help`: "help directory list" starts at the
  // top, "directory help list" starts at `directory`. With no names, the parent's own help is
  // printed.
  const CLI::App* target = help.get_parent();
  for (const std::string& name : path) {
    // With a filter, get_subcommands searches all registered subcommands, which is needed here
    // because the named ones were not selected by the parse.
    const auto found =
        target->get_subcommands([&name](const CLI::App* sub) { return sub->get_name() == name; });
    // "help help" is refused like an unknown name, although a subcommand of that name is
    // registered.
    if (found.empty() || name == "help") {
      err << fmt::format("unrecognized subcommand '{}'\nRun with --help for more information.\n",
                         name);
      return 2;
    }
    target = found.front();
  }
  out << help_of(*target);
  return 0;
}

// Where a subcommand was expected, the words left over are the better message: an unknown
// subcommand's name, or an option that is not known there.
std::optional<std::string> leftover_words(const CLI::App& app) {
  // Goes down to the deepest selected subcommand, which is where the parse stopped. For "directory
  // lst" that is `directory`, with "lst" left over.
  const CLI::App* level = &app;
  while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
  // A level that needs no subcommand returns nothing, so an error such as a missing --client keeps
  // the parser's own message.
  if (level->get_require_subcommand_min() == 0) return std::nullopt;
  const auto words = level->remaining();
  if (words.empty()) return std::nullopt;
  if (!words.front().starts_with('-')) {
    return fmt::format("unrecognized subcommand '{}'", words.front());
  }
  return CLI::ExtrasError(level->get_name(), words).what();
}

// Follows the selected subcommands down, so it finds both "help" and "directory help". A null
// result means an ordinary command.
const CLI::App* selected_help(const CLI::App& app) {
  for (const CLI::App* level = &app; level != nullptr;) {
    const auto selected = level->get_subcommands();
    if (selected.empty()) return nullptr;
    if (selected.front()->get_name() == "help") return selected.front();
    level = selected.front();
  }
  return nullptr;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  Grammar grammar;
  CLI::App& app = grammar.app();
  // A bare run asks what the program does, whatever the environment holds.
  if (args.empty()) {
    err << help_of(app);
    return ParseExit{2};
  }
  try {
    reject_flag_values(args, grammar.flags());
    // CLI11's vector overload takes the words from the back and consumes them, so it gets a
    // reversed copy.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    CLI::App& directory = grammar.directory_app();
    // `directory` as the last word gets its help text in place of an error. The data variable
    // counts as something given, so when it is set the normal usage error follows.
    if (directory.parsed() && grammar.directory_empty() && !env_given(DATA_ENV)) {
      err << help_of(directory);
      return ParseExit{2};
    }
    // The parser complains about the missing subcommand even when an unknown word was typed in its
    // place, so that message is swapped for one naming the word. Other kinds of error keep their
    // own text.
    if (auto message = leftover_words(app); message && e.get_name() == "RequiredError") {
      app.exit(CLI::ExtrasError(*message, CLI::ExitCodes::ExtrasError), out, err);
      return ParseExit{2};
    }
    // CLI11 also delivers --help and --version as exceptions, with exit code 0. Its various error
    // codes are all reduced to 2.
    return ParseExit{app.exit(e, out, err) == 0 ? 0 : 2};
  }
  if (const CLI::App* help = selected_help(app)) {
    return ParseExit{show_help_command(*help, grammar.help_path(), out, err)};
  }
  try {
    return read_cli(app);
  } catch (const ReadError& e) {
    // Formatted like the parser's own usage errors, against a fresh description.
    Grammar fresh;
    fresh.app().exit(CLI::RequiredError(e.what(), CLI::ExitCodes::RequiredError), out, err);
    return ParseExit{2};
  }
}

namespace {

// One overload per alternative of both variants, so a new command without a name here fails to
// compile. The texts repeat the names registered in Grammar, and nothing checks that they agree.
struct NameOf {
  std::string operator()(const Serve&) const { return "serve"; }
  std::string operator()(const Play&) const { return "play"; }
  std::string operator()(const Join&) const { return "join"; }
  std::string operator()(const ProbeInvite&) const { return "probe-invite"; }
  std::string operator()(const Inspect&) const { return "inspect"; }
  std::string operator()(const Launchline&) const { return "launchline"; }
  std::string operator()(const Probe&) const { return "probe"; }
  std::string operator()(const Accounts&) const { return "accounts"; }
  std::string operator()(const ResetCharacter&) const { return "reset-character"; }
  std::string operator()(const Directory& d) const {
    // Visits the inner variant with the same visitor: a DirectoryList gives "list", and the prefix
    // makes it "directory list".
    return "directory " + std::visit(*this, d.command);
  }
  std::string operator()(const DirectoryRegister&) const { return "register"; }
  std::string operator()(const DirectoryLogin&) const { return "login"; }
  std::string operator()(const DirectoryList&) const { return "list"; }
  std::string operator()(const DirectoryMine&) const { return "mine"; }
};

}  // namespace

std::string command_name(const Commands& command) { return std::visit(NameOf{}, command); }

}  // namespace hollimar::cli
