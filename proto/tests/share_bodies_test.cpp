/*
 * Pins the JSON text of Hello, JoinRequest and JoinResponse, and the parsing of the relay query
 * and ticket. Writers are compared byte for byte with literals. Readers run from tables: a
 * ReadCase body goes through deserialize, a `shown` overload flattens the record or the error into
 * one string, and that string is compared whole. Rewording a reader's error message therefore
 * fails a table row, just as a wrong field does.
 */
#include "proto/share_bodies.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "tests/support/printable.hpp"

namespace hollimar::share {
namespace {

using testsupport::visible;

// ---- writers: every key, in the fixed order, compact ----

TEST(ShareBodiesTest, HelloIsWrittenWithItsFourKeysInOrder) {
  EXPECT_EQ(
      (Hello{"Stall \"A\"\x01", true, "0.1.4"}.serialize()),
      R"({"hollimar":1,"hollimar_version":"0.1.4","name":"Stall \"A\"\u0001","sharing":true})");
  // Empty and false members are still written, so the key set does not depend on the values.
  EXPECT_EQ(Hello{}.serialize(),
            R"({"hollimar":1,"hollimar_version":"","name":"","sharing":false})");
}

TEST(ShareBodiesTest, JoinRequestIsWrittenWithItsFourKeysInOrder) {
  // In the raw literal `\n` is a backslash and an n, so the newline inside the username has to
  // leave the writer escaped.
  EXPECT_EQ((JoinRequest{"ABCDEFGHJK", "an\nna", "0123456789abcdef", "0.1.4"}.serialize()),
            R"({"code":"ABCDEFGHJK","username":"an\nna","device_key":"0123456789abcdef",)"
            R"("hollimar_version":"0.1.4"})");
  // An absent version is written as an empty string, neither null nor a left-out key, although the
  // reader takes both of those as none.
  EXPECT_EQ((JoinRequest{"C", "u", "k", std::nullopt}.serialize()),
            R"({"code":"C","username":"u","device_key":"k","hollimar_version":""})");
}

TEST(ShareBodiesTest, JoinResponseIsWrittenWithItsSixKeysVersionLast) {
  // 4294967295 is the largest 32-bit unsigned value; a writer passing it through a signed 32-bit
  // integer would print -1.
  EXPECT_EQ((JoinResponse{true, "", "anna", 4294967295u, "ab12", "0.1.4"}.serialize()),
            R"({"ok":true,"error":"","username":"anna","user_id":4294967295,)"
            R"("launcher_hash":"ab12","hollimar_version":"0.1.4"})");
  // A refusal carries the same six keys as a success, with the unused ones empty or 0.
  EXPECT_EQ((JoinResponse{false, "say \"no\"\t", "", 0, "", "0.1.4"}.serialize()),
            R"({"ok":false,"error":"say \"no\"\t","username":"","user_id":0,)"
            R"("launcher_hash":"","hollimar_version":"0.1.4"})");
}

// ASSERT_TRUE ends the test on a failed read, because using `->` on an expected that holds an
// error is undefined.
TEST(ShareBodiesTest, WrittenBodiesReadBack) {
  const Hello hello{"Stall", true, "0.1.4"};
  const auto hello_back = Hello::deserialize(hello.serialize());
  ASSERT_TRUE(hello_back) << hello_back.error();
  EXPECT_EQ(hello_back->name, "Stall");
  EXPECT_TRUE(hello_back->sharing);
  EXPECT_EQ(hello_back->hollimar_version, "0.1.4");

  // The quote inside the device key shows that the reader undoes the escaping the writer applied.
  const JoinRequest request{"ABCDEFGHJK", "anna", "k\"ey", "0.1.4"};
  const auto request_back = JoinRequest::deserialize(request.serialize());
  ASSERT_TRUE(request_back) << request_back.error();
  EXPECT_EQ(request_back->device_key, "k\"ey");
  EXPECT_EQ(request_back->hollimar_version, "0.1.4");

  const JoinResponse response{true, "", "anna", 7, "hash", "0.1.4"};
  const auto response_back = JoinResponse::deserialize(response.serialize());
  ASSERT_TRUE(response_back) << response_back.error();
  EXPECT_TRUE(response_back->ok);
  EXPECT_EQ(response_back->user_id, 7u);
  EXPECT_EQ(response_back->launcher_hash, "hash");
  // "0.1.4" was written, yet the member keeps its empty default. This matches the array form of
  // JoinResponse, which has five elements and no place for a version.
  EXPECT_EQ(response_back->hollimar_version, "") << "the reader passes over the version";
}

// ---- readers: one table per record ----

// A body and what it reads as: the fields' debug form, or the error.
struct ReadCase {
  std::string body;
  // For a refused body this starts with "error: ", the prefix the `shown` overloads put before the
  // reader's message.
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. It prints the body of a failing case instead of a dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << visible(c.body); }

// The error is tested first because the members may be read only when a value is present. Field
// values are joined without quotes, so an empty one shows as nothing after its `=`.
std::string shown(const std::expected<Hello, std::string>& r) {
  if (!r) return "error: " + r.error();
  return "name=" + r->name + " sharing=" + (r->sharing ? "true" : "false") +
         " version=" + r->hollimar_version;
}

// "(none)" keeps an absent version apart from an empty one, which would print nothing after
// `version=`.
std::string shown(const std::expected<JoinRequest, std::string>& r) {
  if (!r) return "error: " + r.error();
  return "code=" + r->code + " username=" + r->username + " device_key=" + r->device_key +
         " version=" + r->hollimar_version.value_or("(none)");
}

// The version is left out here, since this reader does not fill it.
std::string shown(const std::expected<JoinResponse, std::string>& r) {
  if (!r) return "error: " + r.error();
  return std::string("ok=") + (r->ok ? "true" : "false") + " error=" + r->error +
         " username=" + r->username + " user_id=" + std::to_string(r->user_id) +
         " launcher_hash=" + r->launcher_hash;
}

// Each record has its own fixture class because a parameterised suite is bound to its fixture;
// that also lets the three tables share the prefix `Cases`.
class HelloReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HelloReadTest, Reads) {
  EXPECT_EQ(shown(Hello::deserialize(GetParam().body)), GetParam().expected);
}

// No key is required here: missing ones keep their defaults, and unknown ones are skipped even
// when nested. `hollimar` may hold any of the shown types, and `Name` does not match `name`. Null
// is still a type error, not an absent field. An array fills name, sharing and version by position
// and may stop early, but a fourth element is refused. Whitespace around the value is accepted; in
// "{} {}" the second brace is the fourth character, hence column 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloReadTest,
    ::testing::Values(
        ReadCase{"{}", "name= sharing=false version="},
        ReadCase{R"({"hollimar":2,"name":"S","sharing":true,"hollimar_version":"0.1.4"})",
                 "name=S sharing=true version=0.1.4"},
        ReadCase{R"({"hollimar":"anything","extra":{"deep":[1,{"x":null}]},"name":"S"})",
                 "name=S sharing=false version="},
        ReadCase{R"({"sharing":"true"})",
                 R"(error: invalid type: string "true", expected a boolean)"},
        ReadCase{R"({"name":"a","name":"b"})", "error: duplicate field `name`"},
        ReadCase{R"({"Name":"S"})", "name= sharing=false version="},
        ReadCase{R"({"name":null})", "error: invalid type: null, expected a string"},
        ReadCase{R"([])", "name= sharing=false version="},
        ReadCase{R"(["S"])", "name=S sharing=false version="},
        ReadCase{R"(["S",true,"0.1.4"])", "name=S sharing=true version=0.1.4"},
        ReadCase{R"(["S",true,"0.1.4",1])",
                 "error: invalid length 4, expected struct Hello with 3 elements"},
        ReadCase{R"("hello")", R"(error: invalid type: string "hello", expected struct Hello)"},
        ReadCase{" \r\n\t{}\n ", "name= sharing=false version="},
        ReadCase{"{} {}",
                 "error: parse error at line 1, column 4: syntax error while parsing value - "
                 "unexpected '{'; expected end of input"}));

class JoinRequestReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JoinRequestReadTest, Reads) {
  EXPECT_EQ(shown(JoinRequest::deserialize(GetParam().body)), GetParam().expected);
}

// The first three keys are required, and a missing one is reported in declaration order, not body
// order: with device_key and username present, the error names `code`. The version may be missing
// or null, both read as none, but a number is refused. In array form three elements are enough,
// while two or five fail; the message names the full count of 4 either way. The stray x follows 44
// characters of valid JSON, hence column 45.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinRequestReadTest,
    ::testing::Values(
        ReadCase{R"({"code":"C","username":"u","device_key":"k","hollimar_version":"0.1.4"})",
                 "code=C username=u device_key=k version=0.1.4"},
        ReadCase{R"({"code":"C","username":"u","device_key":"k"})",
                 "code=C username=u device_key=k version=(none)"},
        ReadCase{R"({"code":"C","username":"u","device_key":"k","hollimar_version":null})",
                 "code=C username=u device_key=k version=(none)"},
        ReadCase{R"({"code":"C","username":"u"})", "error: missing field `device_key`"},
        ReadCase{R"({})", "error: missing field `code`"},
        ReadCase{R"({"device_key":"k","username":"u"})", "error: missing field `code`"},
        ReadCase{R"({"code":"C","code":"D","username":"u","device_key":"k"})",
                 "error: duplicate field `code`"},
        ReadCase{R"({"code":1,"username":"u","device_key":"k"})",
                 "error: invalid type: integer `1`, expected a string"},
        ReadCase{R"({"code":"C","username":"u","device_key":"k","hollimar_version":4})",
                 "error: invalid type: integer `4`, expected a string"},
        ReadCase{R"(["C","u"])",
                 "error: invalid length 2, expected struct JoinRequest with 4 elements"},
        ReadCase{R"(["C","u","k"])", "code=C username=u device_key=k version=(none)"},
        ReadCase{R"(["C","u","k",null])", "code=C username=u device_key=k version=(none)"},
        ReadCase{R"(["C","u","k","v"])", "code=C username=u device_key=k version=v"},
        ReadCase{R"(["C","u","k","v","x"])",
                 "error: invalid length 5, expected struct JoinRequest with 4 elements"},
        ReadCase{R"({"code":"C","username":"u","device_key":"k"}x)",
                 "error: parse error at line 1, column 45: syntax error while parsing value - "
                 "invalid literal; last read: '\"k\"}x'; expected end of input"}));

class JoinResponseReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JoinResponseReadTest, Reads) {
  EXPECT_EQ(shown(JoinResponse::deserialize(GetParam().body)), GetParam().expected);
}

// Only `ok` is required, so [] fails while [true] leaves the rest at defaults. For user_id the
// error depends on the fault: an integer outside 0 to 4294967295, such as -1 or 4294967296, is an
// invalid value, whereas 1.5, "1" and null are invalid types. The version is skipped whatever it
// holds, even an object, but as a sixth array element it makes the length wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinResponseReadTest,
    ::testing::Values(
        ReadCase{"{}", "error: missing field `ok`"},
        ReadCase{R"({"ok":true})", "ok=true error= username= user_id=0 launcher_hash="},
        ReadCase{R"({"ok":false,"error":"no","username":"","user_id":0,"launcher_hash":"",)"
                 R"("hollimar_version":{"any":"thing"}})",
                 "ok=false error=no username= user_id=0 launcher_hash="},
        ReadCase{R"({"ok":true,"user_id":4294967295})",
                 "ok=true error= username= user_id=4294967295 launcher_hash="},
        ReadCase{R"({"ok":true,"user_id":-1})", "error: invalid value: integer `-1`, expected u32"},
        ReadCase{R"({"ok":true,"user_id":1.5})",
                 "error: invalid type: floating point `1.5`, expected u32"},
        ReadCase{R"({"ok":true,"user_id":"1"})",
                 R"(error: invalid type: string "1", expected u32)"},
        ReadCase{R"({"ok":true,"user_id":4294967296})",
                 "error: invalid value: integer `4294967296`, expected u32"},
        ReadCase{R"({"ok":true,"user_id":null})", "error: invalid type: null, expected u32"},
        ReadCase{R"({"ok":"true"})", R"(error: invalid type: string "true", expected a boolean)"},
        ReadCase{R"([])", "error: invalid length 0, expected struct JoinResponse with 5 elements"},
        ReadCase{R"([true])", "ok=true error= username= user_id=0 launcher_hash="},
        ReadCase{R"([true,"","anna",3,"h"])",
                 "ok=true error= username=anna user_id=3 launcher_hash=h"},
        ReadCase{R"([true,"","anna",3,"h","0.1.4"])",
                 "error: invalid length 6, expected struct JoinResponse with 5 elements"}));

// ---- the relay query ----

// The code exactly once, the ticket at most once (missing: empty), read back as "code|ticket".
TEST(RelayQueryTest, CodeExactlyOnceTicketAtMostOnceOthersPassedOver) {
  // Names and values are both decoded before matching: `co%64e` is `code`, and `AB+C%2F` becomes
  // "AB C/". A bare `code` counts as present with an empty value, so `code=A&&code` is a
  // duplicate, while the empty piece between the ampersands is ignored. Names match whole and by
  // case, so `codes` and `Code` do not count. A repeat is refused even when both values agree.
  const struct {
    std::string query;
    std::string expected;
  } cases[] = {
      {"code=ABCDEFGHJK", "ABCDEFGHJK|"},
      {"v=1&code=ABCDEFGHJK&x", "ABCDEFGHJK|"},
      {"co%64e=AB+C%2F", "AB C/|"},
      {"code=", "|"},
      {"code", "|"},
      {"", "error: missing field `code`"},
      {"codes=A&Code=B&ticket=1", "error: missing field `code`"},
      {"code=A&code=A", "error: duplicate field `code`"},
      {"code=A&&code", "error: duplicate field `code`"},
      {"code=A&ticket=0f1e", "A|0f1e"},
      {"ticket=ab%63&code=A&Ticket=x", "A|abc"},
      {"code=A&ticket=1&ticket=1", "error: duplicate field `ticket`"},
  };
  for (const auto& c : cases) {
    const auto read_back = RelayQuery::deserialize(c.query);
    // The `|` separates the two values, so an empty ticket is visible as a trailing bar. `+` binds
    // tighter than `?:`, so the error prefix belongs to the second branch alone.
    EXPECT_EQ(read_back ? read_back->code + "|" + read_back->ticket : "error: " + read_back.error(),
              c.expected)
        << c.query;
  }
}

// The ticket is a digest of the token, not the token, nor the digest the database keeps of it:
// each token its own, the same each time.
TEST(RelayTicketTest, ADigestOfTheLauncherToken) {
  // 48 characters is the length of the tokens that issue_token describes.
  const std::string token(48, 'a');
  const std::string ticket = relay_ticket(token);
  // 64 hexadecimal digits stand for 32 bytes, the size of a SHA-256 digest.
  EXPECT_EQ(ticket.size(), 64u);
  // npos means no character falls outside the set; upper-case digits would fail here.
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
  EXPECT_EQ(ticket, relay_ticket(token));
  EXPECT_NE(ticket, relay_ticket(std::string(48, 'b')));
  // A 48-character token would fit inside a 64-character ticket, so this rules out one that merely
  // pads or wraps it.
  EXPECT_EQ(ticket.find(token), std::string::npos);
  // The plain SHA-256 of the token would pass the checks above; this one demands a different
  // derivation.
  EXPECT_NE(ticket, digest::sha256_hex(token));
}

}  // namespace
}  // namespace hollimar::share
