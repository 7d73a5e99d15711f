/*
 * Checks how the directory service's JSON is turned into typed records, where a read gives either
 * the record or an error text. Single tests cover accepted forms and defaults, while parameterised
 * suites take one refused body per row and look for a telling piece of the error. Records nest, a
 * session holding a user and a page holding summaries, so the rules and errors of the inner record
 * show through the outer one. Unknown keys are skipped, repeated known keys are refused, and null
 * passes for optional fields but not for those with a plain default.
 */
#include "link/directory_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace hollimar::directory {
namespace {

using strict_json::read;
using ::testing::HasSubstr;

// One refused body: the record read and a piece of the error text.
struct Refusal {
  std::string json;
  // Only a piece of the text is compared, so the wording around it, such as a position, may
  // differ.
  std::string error_part;
};

// GoogleTest finds this by argument lookup and then shows a failing row by its JSON instead of its
// raw bytes. It has to stay in the namespace of Refusal.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.json; }

TEST(DirectoryRecordsTest, UserWithOnlyItsRequiredKeysTakesTheDefaults) {
  const auto user = read<User>(R"({"id":3,"username":"anna","status":"approved"})");
  // The assertion ends the test before an absent record is dereferenced, and error() is evaluated
  // only when the read has failed.
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, 3u);
  EXPECT_EQ(user->username, "anna");
  EXPECT_EQ(user->status, AccountStatus::Approved);
  EXPECT_EQ(user->email, "");
  EXPECT_EQ(user->waitlist_position, std::nullopt);
  EXPECT_EQ(user->created_at, std::nullopt);
  EXPECT_FALSE(user->is_admin);
}

TEST(DirectoryRecordsTest, UserNameMayComeAsName) {
  // The id is the largest unsigned 64-bit number, which would lose digits if it passed through a
  // double. The unknown keys carry nested objects and arrays to show that these are skipped whole.
  const auto user = read<User>(
      R"({"id":18446744073709551615,"name":"anna","status":"waitlisted","waitlist_position":0,)"
      R"("extra":{"a":[1,{"b":2}]},"more":[{"x":null}]})");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->username, "anna");
  EXPECT_EQ(user->id, 18446744073709551615u);
  // Position 0 is a real value and must stay distinct from no position, which is what null gives
  // below.
  EXPECT_EQ(user->waitlist_position, 0u);
  EXPECT_EQ(
      read<User>(R"({"id":1,"name":"a","status":"x","waitlist_position":null})")->waitlist_position,
      std::nullopt);
}

TEST(DirectoryRecordsTest, StatusTexts) {
  // Texts are compared with case, and one that is not known becomes Unknown instead of an error,
  // so a new status does not make the whole user unreadable. An object with the status as its
  // single key and null as its value is read the same way.
  const std::vector<std::pair<std::string, AccountStatus>> rows = {
      {R"("waitlisted")", AccountStatus::Waitlisted},
      {R"("approved")", AccountStatus::Approved},
      {R"("rejected")", AccountStatus::Rejected},
      {R"("banned")", AccountStatus::Banned},
      {R"("Approved")", AccountStatus::Unknown},
      {R"("BANNED")", AccountStatus::Unknown},
      {R"("")", AccountStatus::Unknown},
      {R"("paused")", AccountStatus::Unknown},
      {R"({"banned":null})", AccountStatus::Banned},
      {R"({"other":null})", AccountStatus::Unknown},
  };
  for (const auto& [json, expected] : rows) {
    const auto status = read<AccountStatus>(json);
    ASSERT_TRUE(status) << json << ": " << status.error();
    EXPECT_EQ(*status, expected) << json;
  }
  // The lenient reading covers unknown names, not wrong shapes: the object form needs exactly one
  // key, and its value must be null.
  for (const std::string json :
       {"null", "{}", R"({"banned":1})", R"({"banned":null,"x":null})", "3", "[]"}) {
    EXPECT_FALSE(read<AccountStatus>(json)) << json;
  }
  // These names are capitalised, unlike the lowercase texts in the JSON, so they cannot be read
  // back as a status.
  EXPECT_EQ(name_of(AccountStatus::Waitlisted), "Waitlisted");
  EXPECT_EQ(name_of(AccountStatus::Unknown), "Unknown");
}

// Each record has a suite of its own, because the rows are tied to the suite's name and its test
// body fixes the type that is read.
class UserRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(UserRefusalTest, NamesWhatIsWrong) {
  const auto user = read<User>(GetParam().json);
  ASSERT_FALSE(user);
  EXPECT_THAT(user.error(), HasSubstr(GetParam().error_part));
}

// When several keys are missing, the first in the record's order is named: {"id":1} lacks both
// username and status and reports username. The alias counts as the same key, so username together
// with name is a duplicate. 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit position
// holds. An array with three elements stops before the required status, and one with eight is
// longer than the seven fields.
INSTANTIATE_TEST_SUITE_P(
    Rows, UserRefusalTest,
    ::testing::Values(
        Refusal{R"({"email":"a"})", "missing field `id`"},
        Refusal{R"({"id":1})", "missing field `username`"},
        Refusal{R"({"id":1,"username":"a"})", "missing field `status`"},
        Refusal{R"({"id":1,"username":"a","name":"b","status":"approved"})",
                "duplicate field `username`"},
        Refusal{R"({"id":1,"username":"a","status":null})", "null"},
        Refusal{R"({"id":1,"username":"a","status":"approved","email":null})", "null"},
        Refusal{R"({"id":1,"username":"a","status":"approved","is_admin":null})", "null"},
        Refusal{R"({"id":"1","username":"a","status":"approved"})", "string"},
        Refusal{R"({"id":1,"username":"a","status":"approved","waitlist_position":-1})", "-1"},
        Refusal{R"({"id":1,"username":"a","status":"approved","waitlist_position":2.5})", "2.5"},
        Refusal{R"({"id":1,"username":"a","status":"approved","waitlist_position":4294967296})",
                "4294967296"},
        Refusal{R"("anna")", "struct User"},
        Refusal{R"([1,"a","e"])", "invalid length 3, expected struct User with 7 elements"},
        Refusal{R"([1,"a","e","approved",null,null,false,1])", "struct User with 7 elements"}));

TEST(DirectoryRecordsTest, UserArrayOfFourElements) {
  // In array form the order is id, username, email, status. The three fields after these may be
  // left off and then take their defaults.
  const auto user = read<User>(R"([1,"anna","a@b","approved"])");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->email, "a@b");
  EXPECT_EQ(user->status, AccountStatus::Approved);
  EXPECT_FALSE(user->is_admin);
}

TEST(DirectoryRecordsTest, Session) {
  // An empty token is accepted, since reading checks the shape and does not judge the value. The
  // inner user follows the same rules as alone: the alias works and an unknown status passes.
  const auto session = read<Session>(R"({"token":"","user":{"id":1,"name":"a","status":"x"}})");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->token, "");
  EXPECT_EQ(session->user.status, AccountStatus::Unknown);
  EXPECT_THAT(read<Session>(R"({"user":{"id":1,"name":"a","status":"x"}})").error(),
              HasSubstr("missing field `token`"));
  EXPECT_THAT(read<Session>(R"({"token":"t"})").error(), HasSubstr("missing field `user`"));
  // One element fills the token and leaves the user without a value, so the error names the full
  // length of two.
  EXPECT_THAT(read<Session>(R"(["t"])").error(), HasSubstr("struct Session with 2 elements"));
  EXPECT_THAT(read<Session>("7").error(), HasSubstr("struct Session"));
}

TEST(DirectoryRecordsTest, SummaryWithOnlyIdAndName) {
  // Only id and name are required. Texts with a plain default come out empty, whereas the optional
  // ones stay unset, so a caller can tell a missing description from an empty one.
  const auto s = read<ServerSummary>(R"({"id":7,"name":"Oak Farm","x":{"y":[1]},"z":[{}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->id, 7u);
  EXPECT_EQ(s->name, "Oak Farm");
  EXPECT_EQ(s->slug, "");
  EXPECT_EQ(s->owner, "");
  EXPECT_EQ(s->url, "");
  EXPECT_EQ(s->description, std::nullopt);
  EXPECT_EQ(s->language, std::nullopt);
  EXPECT_EQ(s->last_seen_at, std::nullopt);
  EXPECT_EQ(s->hollimar_version, std::nullopt);
  EXPECT_FALSE(s->online);
  EXPECT_FALSE(s->requires_password);
  EXPECT_EQ(s->players_online, 0u);
  EXPECT_EQ(s->max_players, 0u);
  EXPECT_TRUE(s->players.empty());
  // For an optional field null means the same as leaving the key out.
  EXPECT_EQ(read<ServerSummary>(R"({"id":7,"name":"n","description":null})")->description,
            std::nullopt);
  // The slug stands between id and name in the array form, so three elements are the fewest that
  // reach the required name.
  const auto array = read<ServerSummary>(R"([7,"","Oak"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->name, "Oak");
  EXPECT_EQ(read<ServerSummary>(R"({"id":18446744073709551615,"name":"n"})")->id,
            18446744073709551615u);
}

class SummaryRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(SummaryRefusalTest, NamesWhatIsWrong) {
  const auto summary = read<ServerSummary>(GetParam().json);
  ASSERT_FALSE(summary);
  EXPECT_THAT(summary.error(), HasSubstr(GetParam().error_part));
}

// Counts must be written as whole numbers: 3.0 is refused although its value is whole, as are -1
// and 4294967296, which is one above the 32-bit range. The array with two elements ends at the
// slug, before the name.
INSTANTIATE_TEST_SUITE_P(
    Rows, SummaryRefusalTest,
    ::testing::Values(Refusal{R"({"id":7})", "missing field `name`"},
                      Refusal{R"({"slug":"s"})", "missing field `id`"},
                      Refusal{R"({"id":7,"name":"n","slug":null})", "null"},
                      Refusal{R"({"id":7,"name":"n","players":null})", "null"},
                      Refusal{R"({"id":7,"name":"n","online":null})", "null"},
                      Refusal{R"({"id":7,"name":"n","players_online":4294967296})", "4294967296"},
                      Refusal{R"({"id":7,"name":"n","players_online":-1})", "-1"},
                      Refusal{R"({"id":7,"name":"n","players_online":3.0})", "3.0"},
                      Refusal{R"({"id":7,"name":"n","name":"m"})", "duplicate field `name`"},
                      Refusal{R"([7,""])", "struct ServerSummary with 14 elements"}));

TEST(DirectoryRecordsTest, MyServer) {
  // The summary's keys and the record's own, visibility and created_at, lie in one flat object and
  // may come in any order. Here created_at stands before the id, and a skipped key lies between id
  // and name.
  const auto mine =
      read<MyServer>(R"({"created_at":"c","id":9,"skip":{"a":[1,2]},"name":"Oak","online":true,)"
                     R"("visibility":"unlisted","players":["a","b"]})");
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(mine->summary.id, 9u);
  EXPECT_EQ(mine->summary.name, "Oak");
  EXPECT_TRUE(mine->summary.online);
  EXPECT_EQ(mine->summary.players, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mine->visibility, Visibility::Unlisted);
  EXPECT_EQ(mine->created_at, "c");
  // Without the key a server counts as public, so a caller that needs to know whether it was
  // stated cannot tell from this field.
  EXPECT_EQ(read<MyServer>(R"({"id":1,"name":"n"})")->visibility, Visibility::Public);
  EXPECT_EQ(read<MyServer>(R"({"id":1,"name":"n","visibility":{"unlisted":null}})")->visibility,
            Visibility::Unlisted);
}

class MyServerRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(MyServerRefusalTest, NamesWhatIsWrong) {
  const auto mine = read<MyServer>(GetParam().json);
  ASSERT_FALSE(mine);
  EXPECT_THAT(mine.error(), HasSubstr(GetParam().error_part));
}

// Visibility is stricter than the account status: an unknown or capitalised text is an error and
// does not fall back to a default, so no server is shown as public by mistake. The array form is
// refused altogether, even with elements that would make a valid summary.
INSTANTIATE_TEST_SUITE_P(
    Rows, MyServerRefusalTest,
    ::testing::Values(
        Refusal{R"({"id":1,"name":"n","visibility":"Public"})", "`public` or `unlisted`"},
        Refusal{R"({"id":1,"name":"n","visibility":"private"})", "`public` or `unlisted`"},
        Refusal{R"({"id":1,"name":"n","visibility":null})", "null"},
        Refusal{R"({"id":1,"name":"n","visibility":"public","visibility":"public"})",
                "duplicate field `visibility`"},
        Refusal{R"({"id":1,"name":"n","name":"m"})", "duplicate field `name`"},
        Refusal{R"({"name":"n"})", "missing field `id`"},
        Refusal{R"({"visibility":"public"})", "missing field `id`"},
        Refusal{R"([1,"","n"])", "struct MyServer"},
        // The own keys are read first: a bad visibility wins over a bad id before it.
        Refusal{R"({"id":"x","name":"n","visibility":"private"})", "unknown variant"},
        Refusal{R"({"id":1,"name":"n",)", "parse error"}));

TEST(DirectoryRecordsTest, PagesAndData) {
  // A page without meta is accepted and its three numbers are zero, so a last_page of 0 can mean
  // that no paging was sent.
  const auto page = read<ServerPage>(R"({"data":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->meta.current_page, 0u);
  EXPECT_EQ(page->meta.last_page, 0u);
  EXPECT_EQ(page->meta.total, 0u);
  // Once meta is present it must be complete; the zeros stand in for the whole object, not for
  // single keys.
  EXPECT_THAT(read<ServerPage>(R"({"data":[],"meta":{"current_page":1,"last_page":1}})").error(),
              HasSubstr("missing field `total`"));
  EXPECT_THAT(read<ServerPage>(R"({"meta":{"current_page":1,"last_page":1,"total":0}})").error(),
              HasSubstr("missing field `data`"));
  EXPECT_THAT(read<PageMeta>("{}").error(), HasSubstr("missing field `current_page`"));
  EXPECT_THAT(read<PageMeta>("[1,1]").error(), HasSubstr("struct PageMeta with 3 elements"));
  // The fault lies in a list element, yet the page as a whole is refused and the error names the
  // inner field.
  EXPECT_THAT(read<ServerPage>(R"({"data":[{"id":1}]})").error(), HasSubstr("`name`"));
  EXPECT_THAT(read<Data>("{}").error(), HasSubstr("missing field `data`"));
  EXPECT_THAT(read<Data>("[]").error(), HasSubstr("struct Data with 1 element"));
  // This wrapper holds the caller's own servers, with visibility, where the page above holds plain
  // summaries.
  const auto data = read<Data>(R"({"data":[{"id":5,"name":"a","visibility":"public"}]})");
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->data.at(0).summary.id, 5u);
}

TEST(DirectoryRecordsTest, HeartbeatAck) {
  // No field is required, so even an empty array is a valid acknowledgement, while the same text
  // is refused for the records above that have required fields.
  for (const std::string json : {"{}", R"({"next_heartbeat_secs":null})", "[]"}) {
    const auto ack = read<HeartbeatAck>(json);
    ASSERT_TRUE(ack) << json << ": " << ack.error();
    EXPECT_FALSE(ack->online);
    EXPECT_EQ(ack->next_heartbeat_secs, std::nullopt);
  }
  EXPECT_EQ(read<HeartbeatAck>(R"({"online":true,"next_heartbeat_secs":30})")->next_heartbeat_secs,
            30u);
  // Leaving out online gives false, but an explicit null is an error, because the field is not an
  // optional one.
  EXPECT_FALSE(read<HeartbeatAck>(R"({"online":null})"));
}

TEST(DirectoryRecordsTest, FindMyServerTakesTheFirstMatch) {
  // Two of the three entries share the id 9 and differ in name, which shows that the search runs
  // from the front and stops at the first match. An unknown id and an empty list both give an
  // empty result, so callers must check before they use it.
  std::vector<MyServer> servers(3);
  servers[0].summary.id = 5;
  servers[1].summary.id = 9;
  servers[1].summary.name = "first";
  servers[2].summary.id = 9;
  servers[2].summary.name = "second";
  EXPECT_EQ(find_my_server(servers, 9)->summary.name, "first");
  EXPECT_EQ(find_my_server(servers, 4), std::nullopt);
  EXPECT_EQ(find_my_server({}, 9), std::nullopt);
}

}  // namespace
}  // namespace hollimar::directory
