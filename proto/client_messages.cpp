/*
 * Turns the payloads of client messages into structs, and writes logins and movement records back
 * to bytes. A Reader moves forward with each successful read, so the order of the reads is the
 * wire layout and can't be rearranged. HOLLIMAR_TRY leaves the decoder at the first failed read,
 * so a half-filled struct is not returned. Bodies made only of u32 values can go through
 * decode_u32s, while the item action starts there and then reads on according to its kind. An
 * encoder has to keep the same order as its decoder.
 */
#include "proto/client_messages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace hollimar::messages {

using stream::Reader;
using stream::Result;

// Propagates a reader's Truncated out of the enclosing decoder.
#define HOLLIMAR_TRY(var, expr)                                    \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

namespace {

// These kinds make decode_item_action read a target of 12 or 16 bytes after the base values, so a
// kind added here changes how its body is parsed.
bool has_target(ItemActionKind kind) {
  return kind == ItemActionKind::move || kind == ItemActionKind::equip ||
         kind == ItemActionKind::take_other_item || kind == ItemActionKind::try_on;
}

bool has_balance(ItemActionKind kind) {
  return kind == ItemActionKind::buy || kind == ItemActionKind::buy_star_coins;
}

template <typename T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// Must stay the mirror of read_pose; both movement records and horse switches depend on this
// layout.
void write_pose(stream::Bytes& out, const Pose& pose) {
  stream::write_vec3(out, pose.position);
  stream::write_rotation(out, pose.rotation);
}

Result<Pose> read_pose(Reader& r) {
  HOLLIMAR_TRY(position, stream::read_vec3(r));
  HOLLIMAR_TRY(rotation, stream::read_rotation(r));
  return Pose{position, rotation};
}

Result<Login> decode_login(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(user_name, stream::read_string(r));
  HOLLIMAR_TRY(user_id, stream::read_u32(r));
  HOLLIMAR_TRY(ticket, stream::read_string(r));
  // Login declares ticket before user_id, while the wire has user_id first, so this list follows
  // the struct and not the order of the reads.
  return Login{std::move(user_name), std::move(ticket), user_id};
}

stream::Bytes encode_login(std::string_view user_name, std::uint32_t user_id,
                           std::string_view ticket) {
  stream::Bytes out;
  // The reserve only spares regrowth; a wrong sum would not change the bytes written.
  out.reserve(12 + user_name.size() + ticket.size());
  stream::write_bytes(out, user_name);
  stream::write_u32(out, user_id);
  stream::write_bytes(out, ticket);
  return out;
}

// Takes the caller's reader rather than a payload, so records that stand one after another can be
// read in turn: each call leaves the reader just past its own record.
Result<EntityState> decode_entity_state(Reader& r) {
  EntityState s;
  HOLLIMAR_TRY(flags, stream::read_u8(r));
  HOLLIMAR_TRY(motion, stream::read_u8(r));
  s.flags = flags;
  s.motion = motion;
  // The motion byte decides what follows. 5 reads the argument byte and then the motion pose, 10
  // reads neither, and other values read only the pose. A wrong choice here would shift every
  // later field.
  if (motion == MOTION_WITH_ARG) {
    HOLLIMAR_TRY(arg, stream::read_u8(r));
    s.motion_arg = arg;
  }
  if (motion != MOTION_NO_POSE) {
    HOLLIMAR_TRY(motion_pose, read_pose(r));
    s.motion_pose = motion_pose;
  }
  HOLLIMAR_TRY(mode, stream::read_u8(r));
  HOLLIMAR_TRY(pose, read_pose(r));
  HOLLIMAR_TRY(scalar, stream::read_f32(r));
  HOLLIMAR_TRY(unit_value, stream::read_unit(r));
  s.mode = mode;
  s.pose = pose;
  s.scalar = scalar;
  s.unit_value = unit_value;
  return s;
}

Result<EntityState> decode_movement(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  return decode_entity_state(r);
}

void encode_entity_state(const EntityState& state, stream::Bytes& out) {
  out.reserve(out.size() + entity_state_size(state.motion));
  stream::write_u8(out, state.flags);
  stream::write_u8(out, state.motion);
  // The motion byte alone decides the shape, not which optionals are set: with motion 10 a
  // motion_pose that is present is left out. The fallbacks for absent values keep the record at
  // the length its motion promises, so a decoder still finds mode and the fields after it.
  if (state.motion != MOTION_NO_POSE) {
    if (state.motion == MOTION_WITH_ARG) stream::write_u8(out, state.motion_arg.value_or(0));
    write_pose(out, state.motion_pose.value_or(Pose{{0, 0, 0}, {0, 0, 0, 1}}));
  }
  stream::write_u8(out, state.mode);
  write_pose(out, state.pose);
  stream::write_f32(out, state.scalar);
  stream::write_unit(out, state.unit_value);
}

std::size_t entity_state_size(std::uint8_t motion) {
  // In order: flags and motion (2), mode (1), position (12), rotation (8), scalar (4) and
  // unit_value (2), 29 in all. A motion pose adds 12 + 8 = 20, giving 49, and the argument byte
  // makes it 50. Change this together with encode_entity_state, which reserves by it.
  constexpr std::size_t base = 2 + 1 + 12 + 8 + 4 + 2;
  if (motion == MOTION_NO_POSE) return base;
  return base + 20 + (motion == MOTION_WITH_ARG ? 1 : 0);
}

Result<std::vector<std::uint32_t>> decode_quest_list(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(count, stream::read_u32(r));
  // The type is spelled out because count is a u32 and the limit a size_t, from which std::min
  // could not deduce one type. A count of 5000 asks for 4096 ids.
  return stream::read_u32_list(r, std::min<std::size_t>(count, MAX_QUEST_LIST));
}

Result<ItemAction> decode_item_action(std::span<const std::uint8_t> payload) {
  HOLLIMAR_TRY(base, decode_u32s<5>(payload));
  ItemAction a;
  // The enum has a fixed underlying type, so any u32 is a valid value of it: 14 stays 14, takes
  // none of the branches below and decodes with the optionals unset.
  a.kind = static_cast<ItemActionKind>(base[0]);
  a.item = base[1];
  a.container = base[2];
  a.slot = base[3];
  a.count = base[4];
  Reader r(payload);
  // decode_u32s keeps its reader to itself, so a second one starts at byte 20. Its success has
  // already shown that those 20 bytes exist.
  r.pos = 4 * base.size();  // the optional fields follow the five base values
  if (has_target(a.kind)) {
    ItemActionTarget t;
    HOLLIMAR_TRY(other_item, stream::read_u32(r));
    HOLLIMAR_TRY(target, stream::read_u32(r));
    t.other_item = other_item;
    t.target = target;
    // horse_id sits between target and target_slot, so it has to be read here. With target 1 the
    // whole body takes 20 + 16 = 36 bytes, otherwise 32.
    if (target == 1) {
      HOLLIMAR_TRY(horse_id, stream::read_u32(r));
      t.horse_id = horse_id;
    }
    HOLLIMAR_TRY(target_slot, stream::read_u32(r));
    t.target_slot = target_slot;
    a.target = t;
  } else if (a.kind == ItemActionKind::add_from_mail) {
    HOLLIMAR_TRY(mail_id, stream::read_u32(r));
    a.mail_id = mail_id;
  } else if (has_balance(a.kind)) {
    HOLLIMAR_TRY(balance, stream::read_i32(r));
    a.balance = balance;
  }
  return a;
}

Result<ItemActionBody> decode_item_action_body(std::span<const std::uint8_t> payload) {
  HOLLIMAR_TRY(base, decode_u32s<5>(payload));
  // The action's Result is stored as it is, not unwrapped with HOLLIMAR_TRY, which would lose the
  // echoed values. A buy of exactly 20 bytes gives the four echoed values and a Truncated action,
  // as its balance is absent. base[0], the kind, is not echoed.
  return ItemActionBody{{base[1], base[2], base[3], base[4]}, decode_item_action(payload)};
}

std::string debug_text(const ItemActionTarget& t) {
  return fmt::format(
      "ItemActionTarget {{ other_item: {}, target: {}, horse_id: {}, target_slot: {} }}",
      t.other_item, t.target, optional_text(t.horse_id), t.target_slot);
}

std::string debug_text(const ItemAction& a) {
  const std::string target = a.target ? fmt::format("Some({})", debug_text(*a.target)) : "None";
  // Doubled braces print as single ones. fmt::underlying prints the kind as its number, so kinds
  // without a name print too.
  return fmt::format(
      "ItemAction {{ kind: {}, item: {}, container: {}, slot: {}, count: {}, target: {}, "
      "mail_id: {}, balance: {} }}",
      fmt::underlying(a.kind), a.item, a.container, a.slot, a.count, target,
      optional_text(a.mail_id), optional_text(a.balance));
}

Result<CareTask> decode_care_task(std::span<const std::uint8_t> payload) {
  HOLLIMAR_TRY(v, decode_u32s<2>(payload));
  return CareTask{v[0], v[1]};
}

std::string debug_text(const CareTask& task) {
  return fmt::format("CareTask {{ horse_id: {}, slot: {} }}", task.horse_id, task.slot);
}

Result<CareReport> decode_care_report(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(horse_id, stream::read_u32(r));
  CareReport report{horse_id, {}};
  // `value` is a reference, so each float lands in the report itself. A failed read returns from
  // the whole function, not just the loop, and the floats already read are dropped.
  for (float& value : report.values) {
    HOLLIMAR_TRY(read, stream::read_f32(r));
    value = read;
  }
  return report;
}

Result<std::uint32_t> decode_u32(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  return stream::read_u32(r);
}

Result<LookChange> decode_inventory_change(std::span<const std::uint8_t> payload) {
  HOLLIMAR_TRY(v, decode_u32s<4>(payload));
  return LookChange{v[0] != 0, {v[1], v[2], v[3]}};
}

Result<RaceFinished> decode_race_finished(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(competition, stream::read_u32(r));
  HOLLIMAR_TRY(seconds, stream::read_f32(r));
  HOLLIMAR_TRY(finished, stream::read_u32(r));
  return RaceFinished{competition, seconds, finished};
}

Result<HighscoreRequest> decode_highscore_request(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(competition, stream::read_u32(r));
  HOLLIMAR_TRY(scope, stream::read_u32(r));
  // Read as signed, unlike its neighbours: four 0xFF bytes give -1.
  HOLLIMAR_TRY(filter, stream::read_i32(r));
  // Still read, so a body that ends after filter is Truncated instead of accepted.
  HOLLIMAR_TRY(unused, stream::read_u32(r));
  return HighscoreRequest{competition, scope, filter, unused};
}

Result<HorsePurchase> decode_horse_purchase(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(type_id, stream::read_u32(r));
  HOLLIMAR_TRY(first, stream::read_string(r));
  HOLLIMAR_TRY(second, stream::read_string(r));
  return HorsePurchase{type_id, std::move(first), std::move(second)};
}

Result<HorseSwitch> decode_horse_switch(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(horse_id, stream::read_u32(r));
  // Each pose takes 20 bytes, so with the id the body is 44 bytes long.
  HOLLIMAR_TRY(first, read_pose(r));
  HOLLIMAR_TRY(second, read_pose(r));
  return HorseSwitch{horse_id, first, second};
}

Result<IslandTransport> decode_island_transport(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(horse_id, stream::read_u32(r));
  HOLLIMAR_TRY(ticket, stream::read_u32(r));
  HOLLIMAR_TRY(currency, stream::read_u8(r));
  return IslandTransport{horse_id, ticket, currency != 0};
}

Result<Chat> decode_chat(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(channel, stream::read_u8(r));
  HOLLIMAR_TRY(target, stream::read_u32(r));
  HOLLIMAR_TRY(text, stream::read_string(r));
  return Chat{channel, target, std::move(text)};
}

Result<ActorSync> decode_actor_sync(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  HOLLIMAR_TRY(path, stream::read_string(r));
  HOLLIMAR_TRY(arg, stream::read_u32(r));
  HOLLIMAR_TRY(unused, stream::read_u32(r));
  return ActorSync{std::move(path), arg, unused};
}

Result<Diagnostic> decode_diagnostic(std::span<const std::uint8_t> payload) {
  // subspan(4) is undefined on a shorter span, so this check has to come first. Exactly 4 bytes
  // pass it and leave an empty tail.
  if (payload.size() < 4) return Diagnostic{};
  return Diagnostic{text::decode_lossy(payload.subspan(4))};
}

std::vector<std::string> non_empty_parts(std::span<const std::string> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

std::string join_name(std::string_view first, std::string_view second) {
  const auto trimmed = [](std::string_view part) {
    // The trim walks code points, so it only sees valid UTF-8.
    if (text::is_valid_utf8(part)) return std::string(text::trim(part));
    // Invalid bytes are replaced before the trim, so a damaged part still gives a name instead of
    // being dropped.
    const std::string clean = text::decode_lossy(part);
    return std::string(text::trim(clean));
  };
  const std::array<std::string, 2> parts{trimmed(first), trimmed(second)};
  std::string name;
  // Trimming comes before the empty check, so a part of only white space disappears: " Star " and
  // "  " give "Star", with no trailing space.
  for (const auto& p : non_empty_parts(parts)) {
    if (!name.empty()) name += ' ';
    name += p;
  }
  return name;
}

#undef HOLLIMAR_TRY

}  // namespace hollimar::messages
