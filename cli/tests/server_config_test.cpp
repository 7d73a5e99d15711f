// The server settings from the command line: defaults, the ServerArgs values, and the
// `--game-config` file with its two error chains.
#include "cli/server_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/gamedata/game_config.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Complete loopback settings that every test building a ServerArgs starts from and then overrides
// field by field. `game_config` stays unset, so no settings file is involved unless a test names
// one.
ServerArgs defaults() {
  ServerArgs args;
  args.bind = boost::asio::ip::make_address("127.0.0.1");
  args.advertise = boost::asio::ip::make_address_v4("127.0.0.1");
  args.udp_port = 31416;
  args.http_port = 31417;
  return args;
}

// Runs `server_config` only for the way it fails, so its result is discarded. The outermost
// message comes first: index 0 says what was being done, index 1 gives the cause.
std::vector<std::string> failure_chain(const fs::path& data, const ServerArgs& args) {
  return testsupport::failure_chain([&] { (void)server_config(data, args); });
}

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by
// another.
class ServerConfigTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given: on Windows, text mode would turn `\n` into `\r\n`. The
  // temporary stream is closed at the end of its statement, so the file is complete before its
  // path is returned.
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testsupport::TempDir dir_;
};

// The data folder is never created here; the test expects its path back just as it was passed in.
TEST_F(ServerConfigTest, WithoutSettingsFileTheDefaultsStand) {
  const server::ServerConfig c = server_config("some/data", defaults());
  EXPECT_EQ(c.data_dir, fs::path("some/data"));
  EXPECT_EQ(c.name, "Hollimar");
  EXPECT_EQ(c.game, server::GameConfig{});
  EXPECT_FALSE(c.names_folder.has_value());
  EXPECT_EQ(c.advertise.to_string(), "127.0.0.1");
  EXPECT_EQ(c.bind.to_string(), "127.0.0.1");
  EXPECT_EQ(c.udp_port, 31416);
  EXPECT_EQ(c.http_port, 31417);
  EXPECT_FALSE(c.free_port_fallback);
}

// Port 0 and port 65535 are the two ends of the 16-bit range, and `::` is the IPv6 wildcard; all
// must come through unchanged.
TEST_F(ServerConfigTest, CommandLineValuesAreTakenOverUnchecked) {
  ServerArgs args = defaults();
  args.bind = boost::asio::ip::make_address("::");
  args.advertise = boost::asio::ip::make_address_v4("192.168.1.5");
  args.udp_port = 0;
  args.http_port = 65535;
  const server::ServerConfig c = server_config(dir_.path(), args);
  EXPECT_EQ(c.bind, boost::asio::ip::make_address("::"));
  EXPECT_EQ(c.advertise.to_string(), "192.168.1.5");
  EXPECT_EQ(c.udp_port, 0);
  EXPECT_EQ(c.http_port, 65535);
}

TEST_F(ServerConfigTest, SettingsFileReplacesTheGameSettings) {
  struct Case {
    const char* what;
    std::string content;
    server::GameConfig expected;
  };
  // Differs from the defaults in one field, so comparing whole objects also shows that the unknown
  // key changed nothing else.
  server::GameConfig rich;
  rich.starting_money = 1234;
  const Case cases[] = {
      {"empty object", "{}", server::GameConfig{}},
      {"unknown key ignored, known applied", R"({"no_such_setting": 5, "starting_money": 1234})",
       rich},
      {"line break after the object", "{\"starting_money\": 1234}\r\n\t \n", rich},
  };
  // All rows reuse one file name; opening the stream truncates the previous row's content.
  for (const Case& c : cases) {
    ServerArgs args = defaults();
    args.game_config = write("game.json", c.content);
    EXPECT_EQ(server_config(dir_.path(), args).game, c.expected) << c.what;
  }
}

// The third file can be opened, but its bytes are not UTF-8: 0xE9 begins a three-byte sequence and
// the quote after it cannot continue one. That counts as a failure to read, not to parse.
TEST_F(ServerConfigTest, UnreadableFileIsAReadingError) {
  struct Case {
    const char* what;
    fs::path path;
  };
  const Case cases[] = {
      {"missing file", dir_.path() / "missing.json"},
      {"a folder", dir_.path()},
      {"not UTF-8", write("latin1.json", "{\"x\": \"\xe9\"}")},
  };
  for (const Case& c : cases) {
    ServerArgs args = defaults();
    args.game_config = c.path;
    const auto chain = failure_chain(dir_.path(), args);
    ASSERT_THAT(chain, SizeIs(2)) << c.what;
    EXPECT_EQ(chain[0], "reading " + c.path.string()) << c.what;
    // The cause differs from row to row, so the test only requires that there is one.
    EXPECT_FALSE(chain[1].empty()) << c.what;
  }
}

// These files are all valid UTF-8, the byte-order mark included, so they get past reading and are
// refused by the parser. Only whitespace may follow the object: `{} x` fails here, while trailing
// line breaks and tabs are accepted in the test of replaced settings.
TEST_F(ServerConfigTest, RefusedContentIsAParsingErrorNamingLineAndColumn) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"second object", "{}\n{}"},
      {"trailing text", "{} x"},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"syntax error", "{\"starting_money\": }"},
      {"wrong type", "{\"starting_money\": \"many\"}"},
  };
  // The test folder is the working folder: a relative path from elsewhere may not exist (the
  // temporary folder and the build can sit on different drives on Windows).
  struct WorkingFolder {
    // `before` has a default initializer, which runs ahead of this body and so records the old
    // folder before the change. The destructor goes back to it even when an ASSERT leaves the test
    // early, and does so before the fixture's `dir_` is destroyed; Windows will not delete a
    // process's current folder.
    explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
    ~WorkingFolder() { fs::current_path(before); }
    fs::path before = fs::current_path();
  } working(dir_.path());
  for (const Case& c : cases) {
    ServerArgs args = defaults();
    // Relative to the working folder, and shown exactly as written on the command line.
    dir_.write("settings/bad.json", c.content);
    args.game_config = fs::path("settings/bad.json");
    const auto chain = failure_chain(dir_.path(), args);
    // This has to be an ASSERT, since the lines below index both entries.
    ASSERT_THAT(chain, SizeIs(2)) << c.what;
    EXPECT_EQ(chain[0], "parsing " + args.game_config->string()) << c.what;
    EXPECT_THAT(chain[1], HasSubstr("line")) << c.what;
  }
}

// The start's warnings of a stable that a real game client cannot reach.
TEST(UnreachableSettings, WarnOfThePlaceholderKeyAndOfALoopbackAdvertisedToOtherComputers) {
  constexpr std::string_view key_warning =
      "WARN hollimar: HOLLIMAR_HANDSHAKE_KEY is not set: the game client cannot connect with the "
      "placeholder key";
  constexpr std::string_view advertise_warning =
      "WARN hollimar: clients on other computers are told 127.0.0.1; pass --advertise with this "
      "PC's address";
  struct Case {
    bool key_set;
    std::string bind;
    std::string advertise;
    bool key_warned;
    bool advertise_warned;
  };
  const std::string key(64, 'a');
  for (const Case& c :
       {Case{false, "127.0.0.1", "127.0.0.1", true, false},
        Case{true, "127.0.0.1", "127.0.0.1", false, false},
        Case{true, "0.0.0.0", "127.0.0.1", false, true}, Case{true, "::", "127.0.0.1", false, true},
        Case{true, "0.0.0.0", "192.168.1.20", false, false},
        Case{true, "192.168.1.20", "127.0.0.1", false, false}}) {
    SCOPED_TRACE(c.bind + " " + c.advertise + (c.key_set ? " with a key" : ""));
    // The variable is controlled in both directions, so a key in the developer's own environment
    // cannot change the result. Guard and log capture are made anew for each row, before the call
    // under test.
    const testsupport::EnvGuard env{
        {"HOLLIMAR_HANDSHAKE_KEY", c.key_set ? std::optional(key) : std::nullopt}};
    const testsupport::LogCapture logs;
    ServerArgs args = defaults();
    args.bind = boost::asio::ip::make_address(c.bind);
    args.advertise = boost::asio::ip::make_address_v4(c.advertise);
    warn_unreachable_settings(args);
    EXPECT_EQ(logs.has({key_warning}), c.key_warned);
    EXPECT_EQ(logs.has({advertise_warning}), c.advertise_warned);
  }
}

TEST(NamesFolder, GameFolderJoinedWithData) {
  // Without a game folder there is no names folder, which is also what the defaults test expects
  // of the config. The other paths are only joined, and need not exist.
  EXPECT_EQ(names_folder(std::nullopt), std::nullopt);
  EXPECT_EQ(names_folder(fs::path("C:/Games/Horse")), fs::path("C:/Games/Horse/Data"));
  EXPECT_EQ(names_folder(fs::path("relative")), fs::path("relative") / "Data");
}

}  // namespace
}  // namespace hollimar::cli
