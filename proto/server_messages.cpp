/*
 * Builds the bodies of the server's messages, mostly through encode overloads, so the type of the
 * argument picks the layout. Bodies made purely of u32 values come straight from u32_bytes; those
 * that mix widths or hold texts or lists are appended to a buffer in wire order. No body contains
 * its own message id. The reserve sizes add up the expected fields and affect allocation, not the
 * bytes sent.
 */
#include "proto/server_messages.hpp"

#include <algorithm>

namespace hollimar::messages {

using stream::Bytes;

namespace {

// u32 tag; text.
Bytes tagged_text(std::uint32_t tag, std::string_view text, std::size_t extra) {
  // The 8 covers the tag and the u32 length of the text; extra is what the caller appends
  // afterwards. A banner with the text abc takes 4 + 4 + 3 + 1 = 12 bytes.
  Bytes out;
  out.reserve(8 + text.size() + extra);
  stream::write_u32(out, tag);
  stream::write_bytes(out, text);
  return out;
}

}  // namespace

Bytes encode(const LoginResult& m) { return stream::u32_bytes({m.code}); }

Bytes encode(const Notice& m) { return tagged_text(m.reason, m.text, 0); }

Bytes encode(const HostBanner& m) {
  Bytes out = tagged_text(8, m.text, 1);
  stream::write_u8(out, 0);
  return out;
}

// Host texts have a single id in message_ids.hpp, so the leading 8, 6 or 7 is what tells banner,
// kick and message apart.
Bytes encode(const HostKick& m) {
  Bytes out = tagged_text(6, m.text, 4);
  stream::write_u32(out, 3);
  return out;
}

Bytes encode(const HostMessage& m) { return tagged_text(7, m.text, 0); }

Bytes encode(const ChatLine& m) {
  Bytes out;
  out.reserve(9 + m.line.size());
  stream::write_u8(out, m.channel);
  stream::write_u32(out, m.sender);
  stream::write_bytes(out, m.line);
  return out;
}

Bytes encode(const ChatEcho& m) {
  Bytes out;
  out.reserve(10 + m.text.size());
  stream::write_u8(out, 0);
  stream::write_u8(out, m.channel);
  stream::write_u32(out, m.target);
  stream::write_bytes(out, m.text);
  return out;
}

Bytes encode(const RelayedValues& m) { return stream::u32_bytes({m.first, m.sender, m.second}); }

Bytes encode(const EntityStates& m) {
  // Entries past MAX_ENTITY_STATES are dropped silently, so a caller with more has to split them
  // over several messages. The cap must not exceed 255, because the count goes out as one byte.
  const auto entries = std::span(m.entries).first(std::min(m.entries.size(), MAX_ENTITY_STATES));
  Bytes out;
  out.reserve(1 + entries.size() * (2 + entity_state_size(0)));
  stream::write_u8(out, static_cast<std::uint8_t>(entries.size()));
  for (const auto& e : entries) {
    stream::write_u16(out, e.entity_id);
    encode_entity_state(e.state, out);
  }
  return out;
}

Bytes encode(const RiderLeft& m) {
  Bytes out;
  stream::write_u16(out, m.entity_id);
  return out;
}

Bytes encode(const QuestProgress& m) {
  Bytes out;
  out.reserve(100);
  stream::write_u32s(out, std::array{m.quest, m.state, m.data, m.echo, m.rider_xp, m.rider_level});
  stream::write_u32s(out, m.run_of_four);
  stream::write_u32(out, m.rider_level_floor);
  stream::write_u32(out, m.rider_next_level);
  stream::write_i32(out, m.money);
  stream::write_u32(out, m.horse_xp);
  stream::write_u32(out, m.horse_level);
  stream::write_u32s(out, m.run_of_five);
  stream::write_u32(out, m.horse_level_floor);
  stream::write_u32(out, m.horse_next_level);
  // Without a faction three zeros are written, so the body has the same length either way.
  stream::write_u32s(out, m.faction.value_or(std::array<std::uint32_t, 3>{}));
  return out;
}

Bytes encode(const StarCoinsAfterCharge& m) { return stream::u32_bytes({0, m.star_coins}); }

// Each value takes a full u32 here, 16 bytes in all, while the item list of the player record
// packs the same four fields into 6.
Bytes encode(const ItemActionEcho& m) {
  return stream::u32_bytes({m.item, m.container, m.slot, m.count});
}

Bytes encode(const VetReply& m) {
  Bytes out;
  stream::write_u8(out, m.care_flags);
  stream::write_u32(out, m.wellbeing);
  stream::write_u32(out, m.star_coins);
  return out;
}

// Level comes before xp here, the reverse of the order in a horse record and in QuestProgress.
Bytes encode(const TrainingReply& m) {
  return stream::u32_bytes({m.horse_level, m.horse_xp, m.level_floor, m.next_level, m.star_coins});
}

Bytes encode(const CareValues& m) {
  Bytes out;
  stream::write_u32(out, m.horse_id);
  stream::write_u8(out, m.care_flags);
  stream::write_u32(out, m.wellbeing);
  return out;
}

Bytes encode(const AchievementReply& m) { return stream::u32_bytes({m.achievement, m.progress}); }

Bytes encode(const FactionReputationReply& m) {
  return stream::u32_bytes({m.faction, m.reputation, m.tier});
}

Bytes encode(const FactionLevelReply& m) {
  return stream::u32_bytes({m.faction, m.reputation, m.tier, m.star_coins});
}

Bytes encode(const LocationVisitedReply& m) { return stream::u32_bytes({m.location, m.visits}); }

Bytes encode(const LocationStarsReply& m) { return stream::u32_bytes({m.location, m.star_mask}); }

Bytes encode(const TransportReply& m) { return stream::u32_bytes({m.from, m.to, m.currency}); }

Bytes encode(const LookChangeReply& m) { return stream::u32_bytes({m.star_coins}); }

Bytes encode(const RaceResult& m) {
  // With no stored time the body ends after this 0, at 4 bytes; a stored one gives 1, flags,
  // competition and seconds, 16 bytes.
  if (!m.stored) return stream::u32_bytes({0});
  Bytes out = stream::u32_bytes({1, m.stored->flags, m.stored->competition});
  stream::write_f32(out, m.stored->seconds);
  return out;
}

Bytes encode(const Highscores& m) {
  Bytes out =
      stream::u32_bytes({m.competition, m.own_row, static_cast<std::uint32_t>(m.rows.size())});
  for (const auto& row : m.rows) {
    stream::write_bytes(out, row.name);
    stream::write_u32(out, row.value);
  }
  return out;
}

Bytes encode(const HomeLocationReply& m) { return stream::u32_bytes({m.location, m.star_coins}); }

Bytes encode_actor_sync(std::string_view path, std::uint32_t arg, std::uint32_t sender) {
  Bytes out;
  out.reserve(12 + path.size());
  stream::write_bytes(out, path);
  stream::write_u32(out, arg);
  stream::write_u32(out, sender);
  return out;
}

Bytes encode(const HostStarCoins& m) { return stream::u32_bytes({m.star_coins}); }

Bytes encode(const CareHelpBought& m) {
  Bytes out;
  out.reserve(12 + 8 * m.horses.size());
  // The literal has to be 0u: std::array deduces its element type only when the initializers share
  // one type, so a plain 0 would not compile. With three horses the body is 12 + 8 * 3 = 36 bytes.
  stream::write_u32s(out, std::array{0u, m.days, static_cast<std::uint32_t>(m.horses.size())});
  for (const auto& h : m.horses) {
    stream::write_u32(out, h.horse_id);
    stream::write_u32(out, h.wellbeing);
  }
  return out;
}

Bytes encode(const CareHelpRefused&) { return stream::u32_bytes({1}); }

// The balance follows a leading 0, as in StarCoinsAfterCharge, whereas HostStarCoins and
// LookChangeReply send the bare amount.
Bytes encode(const StarCoinBalance& m) { return stream::u32_bytes({0, m.star_coins}); }

}  // namespace hollimar::messages
