/*
 * Lists the protocol's decoders in one constant table, each paired with a function that builds a
 * sample body for it. Decoders return different result types, so a template wraps each one in a
 * function of a single signature and overloads reduce its result to a DecodeOutcome. A caller
 * takes an entry from the table, builds the sample, passes it or a part of it to decode, and
 * compares the outcome with the entry's short_body.
 */
#include "proto/decoders.hpp"

#include <string_view>

#include "proto/client_messages.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"

namespace hollimar::messages {

namespace {

using stream::Bytes;
using stream::u32_bytes;

// For body readers, whose error is the Truncated record, which is passed on unchanged.
template <typename T>
DecodeOutcome outcome(const stream::Result<T>& result) {
  if (result) return {true, std::nullopt};
  return {false, result.error()};
}

// For decoders that return an optional and so give no reason: a failure leaves truncated unset,
// which is what ShortBody::rejected stands for.
template <typename T>
DecodeOutcome outcome(const std::optional<T>& result) {
  return {result.has_value(), std::nullopt};
}

// Message 45's body decodes once its first 20 bytes are read; the action says what became of
// the rest.
DecodeOutcome outcome(const stream::Result<ItemActionBody>& result) {
  // This overload is not a template, so it is preferred to the general one for this type. It is
  // needed because a 24-byte prefix of the 36-byte item_action_sample still yields a body; only
  // its action shows that the rest was cut short.
  if (!result) return {false, result.error()};
  return outcome(result->action);
}

// Taking the decoder as a template argument gives each one its own plain function, whose address
// fits DecoderEntry::decode and can be used in a constexpr table.
template <auto Decode>
DecodeOutcome run(std::span<const std::uint8_t> payload) {
  return outcome(Decode(payload));
}

Pose sample_pose() { return {{-152.054f, 25.939f, -417.942f}, {0.0f, 0.38f, 0.0f, 0.92f}}; }

Bytes datagram_sample() {
  // Both flags match the optional fields, giving the full 20-byte header. The payload is left
  // empty because a prefix that lost only payload bytes would still decode, and a sample's strict
  // prefixes must fail.
  const DatagramHeader h{FLAG_SEQUENCED | FLAG_FRAGMENT, client_id::MOVEMENT, 3, 1000, 7,
                         FragmentBlock{1, 2, 0}};
  return encode_datagram(h, {});
}

Bytes connect_request_sample() {
  const auto bytes =
      encode_connect_request(0x12345678, "probe", LOOPBACK_ADDRESS_BLOCK, PROTOCOL_VERSION);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes connect_reply_sample() {
  ConnectReply reply;
  reply.stable_name = "Birch Hill Stable";
  reply.live_sessions = 4;
  reply.sid = 5;
  reply.conn_id = 0xCAFE;
  reply.key_material.fill(0x5A);
  const auto bytes = encode_connect_reply(reply);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes login_sample() { return encode_login("anna", 42, "3f9c2a7e0b1d4c58"); }

Bytes chat_sample() {
  Bytes out;
  stream::write_u8(out, 0);
  stream::write_u32(out, 77);
  stream::write_bytes(out, "see you at the lake");
  return out;
}

// The number of values must equal the argument of decode_u32s in the table, two here: fewer would
// fail to decode and more would leave bytes over.
Bytes relay_values_sample() { return u32_bytes({5, 9}); }

Bytes one_value_sample() { return u32_bytes({7}); }

Bytes transport_sample() { return u32_bytes({3, 9, 1}); }

Bytes quest_state_sample() { return u32_bytes({501, 2, 0, 7}); }

Bytes movement_sample() {
  EntityState s;
  s.flags = 0x01;
  s.motion = MOTION_WITH_ARG;
  s.motion_arg = 2;
  s.motion_pose = sample_pose();
  s.mode = 1;
  s.pose = sample_pose();
  s.scalar = 4.5f;
  s.unit_value = -0.25f;
  // Built with the entity-state encoder rather than by hand, so the sample follows that encoder's
  // layout.
  Bytes out;
  encode_entity_state(s, out);
  return out;
}

// The leading 3 agrees with the three values behind it; keep them in step when changing the
// sample.
Bytes quest_list_sample() { return u32_bytes({3, 101, 102, 103}); }

// An equip onto a horse: every optional part of the target present.
Bytes item_action_sample() { return u32_bytes({6, 120, 1, 4, 1, 0, 1, 9, 8}); }

Bytes care_task_sample() { return u32_bytes({9, 2}); }

Bytes care_report_sample() {
  Bytes out = u32_bytes({9});
  for (float v : {0.5f, 1.0f, 0.25f, 0.75f, 0.0f}) stream::write_f32(out, v);
  return out;
}

Bytes look_change_sample() { return u32_bytes({0, 2011, 2012, 2013}); }

Bytes race_finished_sample() {
  Bytes out = u32_bytes({12});
  stream::write_f32(out, 83.25f);
  stream::write_u32(out, 1);
  return out;
}

Bytes highscore_request_sample() { return u32_bytes({12, 0, 0xFFFFFFFF, 0}); }

Bytes actor_sync_sample() {
  Bytes out;
  stream::write_bytes(out, "Actors/Gate_02");
  stream::write_u32(out, 1);
  stream::write_u32(out, 0);
  return out;
}

Bytes horse_purchase_sample() {
  Bytes out;
  stream::write_u32(out, 3);
  stream::write_bytes(out, "Star");
  stream::write_bytes(out, "Dancer");
  return out;
}

Bytes horse_switch_sample() {
  Bytes out;
  stream::write_u32(out, 9);
  write_pose(out, sample_pose());
  write_pose(out, sample_pose());
  return out;
}

Bytes diagnostic_sample() {
  Bytes out = u32_bytes({5});
  // The characters are appended raw, not through write_bytes as in the chat sample. Cutting the
  // text short leaves a body that still decodes, hence ShortBody::accepted in the table.
  for (char c : std::string_view("texture cache full")) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// A new entry needs a sample that its decoder uses up exactly and the ShortBody value that matches
// how it fails. Two entries may share a sample, as the item action pair does.
constexpr DecoderEntry DECODERS[] = {
    {"datagram header", ShortBody::rejected, run<decode_datagram>, datagram_sample},
    {"connect request", ShortBody::rejected, run<decode_connect_request>, connect_request_sample},
    {"connect reply", ShortBody::rejected, run<decode_connect_reply>, connect_reply_sample},
    {"login", ShortBody::truncated, run<decode_login>, login_sample},
    {"chat", ShortBody::truncated, run<decode_chat>, chat_sample},
    {"relay values", ShortBody::truncated, run<decode_u32s<2>>, relay_values_sample},
    {"one value", ShortBody::truncated, run<decode_u32>, one_value_sample},
    {"transport", ShortBody::truncated, run<decode_u32s<3>>, transport_sample},
    {"quest state", ShortBody::truncated, run<decode_u32s<4>>, quest_state_sample},
    {"movement", ShortBody::truncated, run<decode_movement>, movement_sample},
    {"quest list", ShortBody::truncated, run<decode_quest_list>, quest_list_sample},
    {"item action", ShortBody::truncated, run<decode_item_action>, item_action_sample},
    {"item action body", ShortBody::truncated, run<decode_item_action_body>, item_action_sample},
    {"care task", ShortBody::truncated, run<decode_care_task>, care_task_sample},
    {"care report", ShortBody::truncated, run<decode_care_report>, care_report_sample},
    {"look change", ShortBody::truncated, run<decode_inventory_change>, look_change_sample},
    {"race finished", ShortBody::truncated, run<decode_race_finished>, race_finished_sample},
    {"highscore request", ShortBody::truncated, run<decode_highscore_request>,
     highscore_request_sample},
    {"actor sync", ShortBody::truncated, run<decode_actor_sync>, actor_sync_sample},
    {"horse purchase", ShortBody::truncated, run<decode_horse_purchase>, horse_purchase_sample},
    {"horse switch", ShortBody::truncated, run<decode_horse_switch>, horse_switch_sample},
    {"diagnostic", ShortBody::accepted, run<decode_diagnostic>, diagnostic_sample},
};

}  // namespace

// The span refers to an array of static storage duration, so it stays valid for the whole run.
std::span<const DecoderEntry> decoders() { return DECODERS; }

}  // namespace hollimar::messages
