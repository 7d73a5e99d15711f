/*
 * Checks the two texts built from launcher data: the log form of a request's fields and the JSON
 * body of a reply. The log side runs in two steps: loggable_fields turns parsed fields into sorted
 * pairs without the token, then fields_log_text escapes and bounds them. The reply side is a table
 * of cases, each rendered by json_reply and compared byte for byte.
 */
#include "server/http/launcher_format.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hollimar::http {
namespace {

// The token's key is matched exactly, so Launcher_hash with a capital stays. Sorting is by byte
// value, which puts the capital L before lower-case c and l, and a nested object is flattened to a
// dotted key.
TEST(LoggableFieldsTest, LeavesOutTheTokenAndSorts) {
  const auto fields = parse_fields(
      R"({"launcher_hash": "secret-token", "language_code": "en", "character": {"Face": "1"},)"
      R"( "Launcher_hash": "other"})");
  const auto pairs = loggable_fields(fields);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Launcher_hash", "other"}, {"character.Face", "1"}, {"language_code", "en"}};
  EXPECT_EQ(pairs, expected);
  const std::string logged = fields_log_text(pairs);
  EXPECT_EQ(logged,
            R"([("Launcher_hash", "other"), ("character.Face", "1"), ("language_code", "en")])");
  EXPECT_EQ(logged.find("secret-token"), std::string::npos);
}

TEST(LoggableFieldsTest, EscapesQuotesBackslashesAndControls) {
  const std::vector<std::pair<std::string, std::string>> pairs{{"k\"", "a\\b\nINFO forged\r\x01"}};
  // The line feed becomes a backslash and an n, so a field cannot start a second log line. A
  // control byte without a short escape is written as its code in braces.
  EXPECT_EQ(fields_log_text(pairs), R"([("k\"", "a\\b\nINFO forged\r\u{1}")])");
  EXPECT_EQ(fields_log_text({}), "[]");
}

// The record's bounds: long texts cut with their count, at most 64 pairs, then the count of
// the rest.
TEST(LoggableFieldsTest, CutsLongTextsAndCountsThePairsLeftOut) {
  const std::vector<std::pair<std::string, std::string>> long_texts{
      {std::string(300, 'k'), std::string(1000, 'v')}};
  EXPECT_EQ(fields_log_text(long_texts),
            "[(\"" + std::string(256, 'k') + "\u2026 (44 bytes left out)\", \"" +
                std::string(256, 'v') + "\u2026 (744 bytes left out)\")]");

  // Pairs as short as keys of two digits make: 64 of them fit in the bytes shown.
  std::vector<std::pair<std::string, std::string>> many;
  // A pair such as ("00", "") takes 10 bytes and its separator 2, so 64 pairs come to 766 bytes.
  std::string shown = "[";
  for (int i = 0; i < 100; ++i) {
    many.emplace_back(fmt::format("{:02}", i), "");
    if (i < 64) shown += fmt::format("{}(\"{:02}\", \"\")", i == 0 ? "" : ", ", i);
  }
  EXPECT_EQ(fields_log_text(many), shown + ", and 36 more]");
}

// Texts long and escaped throughout: the pairs shown stop under a kilobyte, and the first is
// always shown.
TEST(LoggableFieldsTest, KeepsTheRecordUnderAKilobyte) {
  // Each control byte grows to five characters when escaped, so 256 of them would fill 1,280
  // bytes. A cut that counted raw bytes alone would overrun the record.
  const std::vector<std::pair<std::string, std::string>> controls(
      64, {std::string(300, '\x01'), std::string(300, '\x02')});
  const std::string text = fields_log_text(controls);
  EXPECT_LE(text.size(), LOGGED_FIELDS_BYTES + 32) << text.size();
  EXPECT_EQ(text.substr(0, 8), R"([("\u{1})");
  EXPECT_EQ(text.substr(text.size() - 14), ", and 63 more]");
}

struct ReplyCase {
  const char* name;
  LauncherReply reply;
  std::string body;
};

class JsonReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(JsonReplyTest, Body) {
  const Response response = json_reply(GetParam().reply);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.body, GetParam().body);
}

// Here status is written bare and the other values as strings, in the order given. CleanedValues
// shows quotes, backslashes, line feeds, DEL and the control U+0085 being dropped rather than
// escaped, while an accented letter passes. Its literal is split because a hex escape would
// otherwise swallow the e or f after it.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonReplyTest,
    ::testing::Values(ReplyCase{"Ok", ok_reply(), R"({"status":1})"},
                      ReplyCase{"Error", error_reply("Account not found."),
                                R"({"status":0,"Error":"Account not found."})"},
                      ReplyCase{"Pairs",
                                {{"status", "1"}, {"LauncherHash", "ab"}, {"UserId", "7"}},
                                R"({"status":1,"LauncherHash":"ab","UserId":"7"})"},
                      ReplyCase{"CleanedValues",
                                {{"status", "1"},
                                 {"Name",
                                  "a\"b\\c\nd\x7f"
                                  "e\xC2\x85"
                                  "f\xC3\xA9"}},
                                "{\"status\":1,\"Name\":\"abcdef\xC3\xA9\"}"},
                      ReplyCase{"StatusAlwaysBare", {{"status", "\"1\""}}, R"({"status":1})"},
                      ReplyCase{"Unknown",
                                {{"status", "0"}, {"Error", "Unknown endpoint."}},
                                R"({"status":0,"Error":"Unknown endpoint."})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UnknownEndpointTest, IsTheErrorReply) {
  EXPECT_EQ(unknown_endpoint().body, R"({"status":0,"Error":"Unknown endpoint."})");
  EXPECT_EQ(unknown_endpoint().status, 200u);
}

}  // namespace
}  // namespace hollimar::http
