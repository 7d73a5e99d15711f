/*
 * Carries out the host's commands on the running world and answers each with a text for the host.
 * run_host_action logs the command and picks a handler by its type; kick_rider and find_rider look
 * riders up by user name and return either a result or the failure text the host sees. Credits go
 * to the database first and to the world afterwards, so a rider who is offline can receive them
 * too, and a rider hears of a credit only once it is stored.
 */
#include "server/world/rules/admin.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "base/text.hpp"
#include "proto/message_ids.hpp"
#include "proto/server_messages.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"

namespace hollimar::admin {

namespace {

using engine::HostActionResult;
namespace command = engine::admin_command;

HostActionResult failure(std::string text) { return std::unexpected(std::move(text)); }

HostActionResult kick(world::World& world, const command::Kick& c) {
  const std::string_view trimmed = text::trim(c.message);
  // A message that trims to nothing is replaced by the default text, so the rider is always given
  // a reason.
  if (auto kicked = kick_rider(world, c.username, trimmed.empty() ? DEFAULT_KICK_TEXT : trimmed);
      !kicked) {
    return failure(std::move(kicked.error()));
  }
  return fmt::format("{} was disconnected", c.username);
}

HostActionResult give_money(world::World& world, const command::GiveMoney& c) {
  // find_rider also does the crediting: on success the amount is already in the stored balance, so
  // a second call would pay it again.
  auto credited = find_rider(world, c.username, db::Currency::money, c.amount);
  if (!credited) return failure(std::move(credited.error()));
  if (credited->session) {
    // An amount of 0 takes the first text; a negative one takes the second, which names the new
    // balance but not what was taken.
    const std::string note =
        c.amount >= 0 ? fmt::format(
                            "The host sent you {} shillings! Your wallet shows {} the next time "
                            "you ride in.",
                            c.amount, credited->balance)
                      : fmt::format("Your wallet will show {} shillings the next time you ride in.",
                                    credited->balance);
    world.send(*credited->session, messages::HostMessage{note});
  }
  return fmt::format("{} now has {} shillings", c.username, credited->balance);
}

HostActionResult give_star_coins(world::World& world, const command::GiveStarCoins& c) {
  auto credited = find_rider(world, c.username, db::Currency::star_money, c.amount);
  if (!credited) return failure(std::move(credited.error()));
  if (credited->session) {
    // Cast to unsigned, -5 would read 4294967291, so the gift message goes out only for a positive
    // amount; the new balance follows in either case.
    if (c.amount > 0) {
      world.send(*credited->session, messages::HostStarCoins{static_cast<std::uint32_t>(c.amount)});
    }
    world.send(*credited->session,
               messages::StarCoinsAfterCharge{static_cast<std::uint32_t>(credited->balance)});
  }
  return fmt::format("{} now has {} star coins", c.username, credited->balance);
}

HostActionResult broadcast(world::World& world, const command::Broadcast& c) {
  const std::string shown = text::strip_controls(text::trim(c.message), BROADCAST_LIMIT);
  // Tested after the stripping, because a message made only of control characters can have nothing
  // left to show.
  if (text::is_blank(shown)) return failure("the message is empty");
  const auto riders = world::in_world_sessions(world);
  for (world::SessionId sid : riders) {
    world.send(sid, messages::HostMessage{shown});
    world.send(sid, messages::HostBanner{shown});
  }
  // An empty world is still a success, with a count of 0.
  return fmt::format("message shown to {} rider(s)", riders.size());
}

}  // namespace

const log::Target& admin_log() {
  static const log::Target target("hollimar_server::admin");
  return target;
}

HostActionResult run_host_action(world::World& world, const engine::AdminCommand& command) {
  // Logged before it runs, so a command that then fails is on record too.
  admin_log().info("host action", {log::Field::display("command", engine::debug_text(command))});
  return std::visit(
      [&](const auto& c) -> HostActionResult {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Kick>) {
          return kick(world, c);
        } else if constexpr (std::is_same_v<C, command::GiveMoney>) {
          return give_money(world, c);
        } else if constexpr (std::is_same_v<C, command::GiveStarCoins>) {
          return give_star_coins(world, c);
        } else {
          // Whatever type is left ends here, so a new command needs its own branch above this one.
          return broadcast(world, c);
        }
      },
      command);
}

std::expected<void, std::string> kick_rider(world::World& world, std::string_view user_name,
                                            std::string_view text) {
  const auto sid = world::find_session_by_user_name(world, user_name);
  if (!sid) return std::unexpected(fmt::format("{} is not online", user_name));
  world.send(*sid, messages::HostKick{std::string(text)});
  // As a replaced login: the world lets the rider go (saved, the others told), then the
  // engine forgets the session, so the client is not left in a world that no longer knows it.
  world::session_ended(world, *sid);
  world.end_session(*sid);
  return {};
}

std::expected<CreditedRider, std::string> find_rider(world::World& world,
                                                     std::string_view user_name,
                                                     db::Currency currency, std::int32_t amount) {
  CreditedRider credited;
  credited.session = world::find_session_by_user_name(world, user_name);

  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when there is no such account. The character lookup below works the same way.
  const auto account = db::attempt([&] { return db::account_by_name(world.db, user_name); });
  if (!account) return std::unexpected(account.error());
  if (!*account) return std::unexpected(fmt::format("there is no rider called {}", user_name));
  const auto character = db::attempt([&] { return db::load_character(world.db, (*account)->id); });
  if (!character) return std::unexpected(character.error());
  if (!*character) {
    return std::unexpected(fmt::format("{} has not created a character yet", user_name));
  }
  const auto balance =
      db::attempt([&] { return db::add_money(world.db, (*character)->id, currency, amount); });
  if (!balance) return std::unexpected(balance.error());
  // The store's answer is taken, not the old balance plus `amount`, because the store may have
  // held it at 0 or at the cap.
  credited.balance = *balance;

  // Reached only after the store accepted the change, so a failed write leaves the world's wallet
  // as it was.
  if (credited.session) {
    world::set_wallet(world, *credited.session, static_cast<std::uint32_t>(currency),
                      credited.balance);
  }
  return credited;
}

}  // namespace hollimar::admin
