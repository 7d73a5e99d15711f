/*
 * Checks accounts, login tokens and friends joining with a key against the database that the
 * `DbTest` fixture provides. The tests call the functions and then often read the tables with
 * plain SQL, so that stored values are checked as well as answers. Time comes from the fixture's
 * `clock`, which the tests move by hand to hit expiry and window limits to the second.
 */
#include "server/db/accounts.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "proto/user_name.hpp"
#include "server/db/tests/db_test_support.hpp"

namespace hollimar::db {
namespace {

using testing::DbTest;

using AccountsTest = DbTest;

// The first spelling is the one kept: asking for "ANNA" returns the row stored as "Anna" and adds
// none. "Ann" shows that a prefix is no match, and the refused "bad name" leaves the list at two.
TEST_F(AccountsTest, EnsureAccountFindsAnyCaseAndKeepsTheStoredName) {
  EXPECT_TRUE(list_accounts(db).empty());
  const AccountRow anna = ensure_account(db, "Anna");
  EXPECT_EQ(anna.username, "Anna");
  EXPECT_EQ(ensure_account(db, "ANNA"), anna);
  EXPECT_EQ(account_by_name(db, "aNnA"), anna);
  EXPECT_EQ(account_by_id(db, anna.id), anna);
  EXPECT_FALSE(account_by_id(db, anna.id + 1));
  EXPECT_FALSE(account_by_name(db, "Ann"));
  const AccountRow bert = ensure_account(db, "bert");
  EXPECT_EQ(list_accounts(db), (std::vector<AccountRow>{anna, bert}));
  EXPECT_EQ(value<std::int64_t>("SELECT created_at FROM accounts WHERE id = ?1", anna.id),
            start_time);
  EXPECT_THROW(ensure_account(db, "bad name"), BadUserName);
  EXPECT_EQ(list_accounts(db).size(), 2u);
}

// The id 5000000000 does not fit in 32 bits. The list throws instead of skipping that row, so a
// caller cannot mistake a partial list for a full one.
TEST_F(AccountsTest, ListFailsWholeOnABadRow) {
  ensure_account(db, "anna");
  exec("INSERT INTO accounts (id, username, created_at) VALUES (5000000000, 'big', 0)");
  EXPECT_THROW(list_accounts(db), sqlite::ConversionError);
}

// The last argument is the account whose own rider is left out of the search, so a rider's present
// name is free to its owner and taken for others. Both name parts have to match in full: "Millers"
// is not "Miller".
TEST_F(AccountsTest, NameTakenIgnoresTheOwnRiderAndAsciiCase) {
  const auto anna = make_rider("anna", "Rosa", "Miller");
  const auto bert = ensure_account(db, "bert").id;
  EXPECT_FALSE(name_taken(db, "Rosa", "Miller", anna.account));
  EXPECT_TRUE(name_taken(db, "ROSA", "miller", bert));
  EXPECT_FALSE(name_taken(db, "Rosa", "Millers", bert));
}

// A token issued for 600 seconds is still accepted at exactly `expires_at` and refused one second
// later.
TEST_F(AccountsTest, TokenExpiryBoundaries) {
  const auto id = ensure_account(db, "anna").id;
  const std::string token = issue_token(db, TokenKind::launcher, id, 600);
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the digest is stored.
  EXPECT_EQ(value<std::string>("SELECT token FROM tokens"), digest::sha256_hex(token));
  EXPECT_EQ(value<std::int64_t>("SELECT expires_at FROM tokens"), start_time + 600);

  struct Case {
    std::int64_t at;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{599, true}, Case{600, true}, Case{601, false}}) {
    clock->set_unix_seconds(start_time + c.at);
    EXPECT_EQ(account_for_token(db, TokenKind::launcher, token).has_value(), c.accepted) << c.at;
  }
  // Refused but still present until the next issue deletes it.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tokens"), 1);
  // The clock still stands at 601 seconds, so issuing deletes the expired row and adds a new one;
  // that is why the count stays at 1.
  const std::string next = issue_token(db, TokenKind::launcher, id, 600);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tokens"), 1);
  EXPECT_EQ(account_for_token(db, TokenKind::launcher, next), id);
  EXPECT_NE(next, token);
}

// A token works for the kind it was issued as and in its exact letter case.
TEST_F(AccountsTest, TokenKindsAndExactText) {
  const auto id = ensure_account(db, "anna").id;
  const std::string launcher = issue_token(db, TokenKind::launcher, id, 600);
  const std::string ticket = issue_token(db, TokenKind::ticket, id, 86400);
  EXPECT_EQ(account_for_token(db, TokenKind::launcher, launcher), id);
  EXPECT_EQ(account_for_token(db, TokenKind::ticket, ticket), id);
  EXPECT_FALSE(account_for_token(db, TokenKind::ticket, launcher));
  EXPECT_FALSE(account_for_token(db, TokenKind::launcher, ticket));
  EXPECT_FALSE(account_for_token(db, TokenKind::launcher, text::to_upper_ascii(launcher)));
  // The digest is what the table holds. Refusing it shows that a value read from the table does
  // not work as a token.
  EXPECT_FALSE(account_for_token(db, TokenKind::launcher, digest::sha256_hex(launcher)));
  EXPECT_FALSE(account_for_token(db, TokenKind::launcher, ""));
  // Using a token does not consume it.
  EXPECT_EQ(account_for_token(db, TokenKind::launcher, launcher), id);
}

// The current time plus the largest 64-bit lifetime would overflow, so the expiry is stored as
// that largest value. The token is valid even with the clock at that same value, because the
// expiry second itself still counts.
TEST_F(AccountsTest, TokenLifetimeSaturates) {
  const auto id = ensure_account(db, "anna").id;
  const std::string token =
      issue_token(db, TokenKind::ticket, id, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(value<std::int64_t>("SELECT expires_at FROM tokens"),
            std::numeric_limits<std::int64_t>::max());
  clock->set_unix_seconds(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(account_for_token(db, TokenKind::ticket, token), id);
  clock->set_unix_seconds(start_time);
  // A lifetime of -1 puts the expiry one second before the time of issue, so the token is refused
  // from the start.
  const std::string expired = issue_token(db, TokenKind::ticket, id, -1);
  EXPECT_FALSE(account_for_token(db, TokenKind::ticket, expired));
}

// One account asking again and again keeps only its newest tokens of that kind: the 17th
// ticket removes the oldest one (which expires last here, so only the order of issue can tell
// it), the newest 16 still work, and other accounts and the other kind are left alone.
TEST_F(AccountsTest, AnAccountKeepsItsNewestTokensOfEachKind) {
  const auto anna = ensure_account(db, "anna").id;
  const auto bert = ensure_account(db, "bert").id;
  const std::string bert_ticket = issue_token(db, TokenKind::ticket, bert, 86400);
  std::vector<std::string> launchers;
  // Fills the launcher kind exactly to its limit. A limit counted over both kinds together would
  // drop some of these once the tickets follow.
  for (std::int64_t i = 0; i < TOKENS_KEPT_PER_KIND; ++i) {
    launchers.push_back(issue_token(db, TokenKind::launcher, anna, 21600));
  }
  std::vector<std::string> tickets;
  // The `<=` issues one ticket more than is kept. With a limit of 16 the lifetimes fall from 86400
  // to 86384 seconds, so pruning by earliest expiry would remove the last ticket issued and not
  // the first.
  for (std::int64_t i = 0; i <= TOKENS_KEPT_PER_KIND; ++i) {
    tickets.push_back(issue_token(db, TokenKind::ticket, anna, 86400 - i));
  }

  EXPECT_FALSE(account_for_token(db, TokenKind::ticket, tickets.front()));
  for (std::size_t i = 1; i < tickets.size(); ++i) {
    EXPECT_EQ(account_for_token(db, TokenKind::ticket, tickets[i]), anna) << i;
  }
  for (const auto& launcher : launchers) {
    EXPECT_EQ(account_for_token(db, TokenKind::launcher, launcher), anna);
  }
  EXPECT_EQ(account_for_token(db, TokenKind::ticket, bert_ticket), bert);

  // However often it asks, the account's rows stay at the bound.
  for (int i = 0; i < 40; ++i) issue_token(db, TokenKind::ticket, anna, 86400);
  const std::string count_sql = "SELECT COUNT(*) FROM tokens WHERE account_id = ?1 AND kind = ?2";
  EXPECT_EQ(value<std::int64_t>(count_sql, anna, "ticket"), TOKENS_KEPT_PER_KIND);
  EXPECT_EQ(value<std::int64_t>(count_sql, anna, "launcher"), TOKENS_KEPT_PER_KIND);
  EXPECT_EQ(value<std::int64_t>(count_sql, bert, "ticket"), 1);
  EXPECT_EQ(account_for_token(db, TokenKind::launcher, launchers.front()), anna);
}

// The ticket expires after 1 second and the clock moves 10. Issuing for an account that does not
// exist throws, yet the count of 0 shows that the expired row of the other account was deleted and
// stayed deleted.
TEST_F(AccountsTest, TokenForMissingAccountFailsAfterPruning) {
  const auto id = ensure_account(db, "anna").id;
  issue_token(db, TokenKind::ticket, id, 1);
  clock->advance(std::chrono::seconds(10));
  EXPECT_THROW(issue_token(db, TokenKind::ticket, id + 7, 60), sqlite::Error);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM tokens"), 0);
}

// The first join under a new name creates the account and stores the digest of the key. Later
// joins need that same key, while the name may differ in case.
TEST_F(AccountsTest, AccountForJoinOutcomes) {
  const std::vector<std::uint8_t> key{1, 2, 3, 4};
  const std::vector<std::uint8_t> other{9, 9, 9};
  const auto joined = account_for_join(db, "Friend", key, {});
  ASSERT_TRUE(std::holds_alternative<join::Joined>(joined));
  const AccountRow account = std::get<join::Joined>(joined).account;
  EXPECT_EQ(account.username, "Friend");
  EXPECT_EQ(value<std::string>("SELECT join_key_hash FROM accounts WHERE id = ?1", account.id),
            digest::sha256_hex(std::span<const std::uint8_t>(key)));

  EXPECT_EQ(account_for_join(db, "Friend", key, {}), JoinAccount(join::Joined{account}));
  EXPECT_EQ(account_for_join(db, "fRIEND", key, {}), JoinAccount(join::Joined{account}));
  EXPECT_EQ(account_for_join(db, "Friend", other, {}), JoinAccount(join::NameTaken{}));

  // An account made by `ensure_account` cannot be taken over by a join, whatever the key: the name
  // counts as taken.
  ensure_account(db, "local");
  EXPECT_EQ(account_for_join(db, "LOCAL", key, {}), JoinAccount(join::NameTaken{}));
  EXPECT_EQ(account_for_join(db, "two words", key, {}),
            JoinAccount(join::BadName{std::string(accounts::user_name_characters_message)}));
  EXPECT_EQ(account_for_join(db, "", key, {}),
            JoinAccount(join::BadName{std::string(accounts::user_name_length_message)}));
  // Just "Friend" and "local" exist, so none of the refused joins left an account behind.
  EXPECT_EQ(list_accounts(db).size(), 2u);
}

// A friend's account is made only while fewer than the limit were made within the window up
// to now. Existing friends are never held back; local players' accounts are never counted.
TEST_F(AccountsTest, NewFriendAccountsAreBoundedPerWindow) {
  const NewAccountLimit limit{.accounts = 3, .window_seconds = 60};
  const std::vector<std::uint8_t> key{1, 2, 3, 4};
  // A true result for a new name also creates the account, so it uses up one of the three places
  // in the window.
  const auto joined = [&](std::string_view name) {
    return std::holds_alternative<join::Joined>(account_for_join(db, name, key, limit));
  };
  const auto too_many = [&](std::string_view name) {
    return account_for_join(db, name, key, limit) == JoinAccount(join::TooManyNew{});
  };

  EXPECT_TRUE(joined("f1"));
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(joined("f2"));
  ensure_account(db, "local1");
  ensure_account(db, "local2");
  // The third and last place: f1 was made at second 0, f2 and f3 at second 30, and the two local
  // accounts do not count.
  EXPECT_TRUE(joined("f3"));

  EXPECT_TRUE(too_many("f4"));
  EXPECT_FALSE(account_by_name(db, "f4"));
  // An existing friend gets in although the window is full.
  EXPECT_TRUE(joined("F1"));
  clock->advance(std::chrono::seconds(29));  // f1 is 59 s old
  EXPECT_TRUE(too_many("f4"));
  // At second 60, f1 is exactly 60 seconds old and leaves the window, so f4 fits. The window then
  // holds f2, f3 and f4, which is why f5 is refused.
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(joined("f4"));
  EXPECT_TRUE(too_many("f5"));
  // Four friends and two local accounts; the refused f5 is not among them.
  EXPECT_EQ(list_accounts(db).size(), 6u);

  // Accounts stamped by a clock since set back an hour hold nobody back.
  clock->set_unix_seconds(start_time - 3600);
  EXPECT_TRUE(joined("f5"));
}

}  // namespace
}  // namespace hollimar::db
