/*
 * Checks the byte layout of datagram headers and of the two handshake messages, in both
 * directions. The header tests frame a payload with encode_datagram and parse it back with
 * decode_datagram; the handshake tests do the same for the 80-byte connect request and the
 * 112-byte connect reply, which travel as such payloads. The last test joins the layers: message,
 * then frame, then seal, undone in reverse order on the other side. Expected bytes are written out
 * by hand, so an encoder and a decoder that change together still fail here.
 */
#include "proto/datagram.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "proto/crypto.hpp"
#include "proto/handshake.hpp"

namespace hollimar::messages {
namespace {

using B = std::vector<std::uint8_t>;

// Multi-byte fields are little-endian. The base header takes 8 bytes, a sequence number adds 4,
// and a fragment block behind it adds 8 (one 32-bit and two 16-bit values), so the fragment row
// comes to 8 + 4 + 8 = 20 bytes.
TEST(Datagram, HeaderLayoutsTable) {
  struct Case {
    const char* name;
    DatagramHeader header;
    B want;  // header bytes (payload AB CD follows)
  };
  const Case cases[] = {
      {"unsequenced",
       {FLAG_UNSEQUENCED, KIND_PONG, 0, 0x01020304, std::nullopt, std::nullopt},
       {0x04, 0x0A, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
      {"sequenced",
       {FLAG_SEQUENCED, 13, 0x0102, 7, 0x11223344u, std::nullopt},
       {0x01, 0x0D, 0x02, 0x01, 0x07, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}},
      {"fragment",
       {FLAG_SEQUENCED | FLAG_FRAGMENT, 23, 0, 0, 5u, FragmentBlock{9, 3, 2}},
       {0x03, 0x17, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 3, 0, 2, 0}},
      {"connect request",
       {FLAG_UNSEQUENCED | FLAG_PROBE, KIND_CONNECT_REQUEST, NO_SID, 0, std::nullopt, std::nullopt},
       {0x0C, 0x01, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  const B payload{0xAB, 0xCD};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    B want = c.want;
    want.insert(want.end(), payload.begin(), payload.end());
    const B framed = encode_datagram(c.header, payload);
    EXPECT_EQ(framed, want);
    EXPECT_EQ(header_size(c.header.flags), c.want.size());
    auto d = decode_datagram(framed);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->header, c.header);
    EXPECT_EQ(B(d->payload.begin(), d->payload.end()), payload);
  }
}

TEST(Datagram, FragmentFlagWithoutSequenceAddsNoBlock) {
  // The sequence flag is clear, so the header ends after 8 bytes and the ninth byte, 0x55, is
  // already payload.
  const B bytes{FLAG_FRAGMENT, 30, 1, 0, 2, 0, 0, 0, 0x55};
  auto d = decode_datagram(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->header.sequence.has_value());
  EXPECT_FALSE(d->header.fragment.has_value());
  ASSERT_EQ(d->payload.size(), 1u);
  EXPECT_EQ(d->payload[0], 0x55);
  // The writer copies the flags unchanged and writes a block only behind a sequence number.
  DatagramHeader h{FLAG_FRAGMENT, 30, 1, 2, std::nullopt, FragmentBlock{1, 2, 3}};
  EXPECT_EQ(encode_datagram(h, B{0x55}), bytes);
}

TEST(Datagram, ShortHeadersAreRefused) {
  struct Case {
    std::uint8_t flags;
    std::size_t need;
  };
  // Just the two low flag bits change the size: 0x04 stays at 8 bytes, while 0xFF needs the same
  // 20 as 0x03.
  const Case cases[] = {{0x00, 8}, {0x04, 8}, {0x01, 12}, {0x03, 20}, {0x02, 8}, {0xFF, 20}};
  for (const auto& c : cases) {
    for (std::size_t n = 0; n <= c.need; ++n) {
      B bytes(n, 0);
      // The flags byte decides how much header is required, so it must be set before decoding; a
      // zero-length buffer has no such byte to write.
      if (n > 0) bytes[0] = c.flags;
      auto d = decode_datagram(bytes);
      EXPECT_EQ(d.has_value(), n == c.need && n > 0) << int(c.flags) << " " << n;
      if (d) {
        EXPECT_TRUE(d->payload.empty());
      }
    }
  }
}

TEST(Handshake, ConnectRequestLayout) {
  const auto req = encode_connect_request(0xA1B2C3D4, "", LOOPBACK_ADDRESS_BLOCK, PROTOCOL_VERSION);
  // Token at 0, a 64-byte name field at 4, the 8-byte address block at 68 and the version at 76
  // add up to 80 bytes. Starting from zeros also pins the unused name bytes and the rest of the
  // address block to zero.
  B want(80, 0);
  want[0] = 0xD4;
  want[1] = 0xC3;
  want[2] = 0xB2;
  want[3] = 0xA1;
  want[68] = 127;
  want[71] = 1;
  want[76] = 96;
  EXPECT_EQ(B(req.begin(), req.end()), want);

  auto back = decode_connect_request(req);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->token, 0xA1B2C3D4u);
  EXPECT_EQ(back->name, "");
  EXPECT_EQ(back->address, LOOPBACK_ADDRESS_BLOCK);
  EXPECT_EQ(back->version, 96u);
}

TEST(Handshake, NamesAreCutTo63Bytes) {
  struct Case {
    std::size_t len;
    std::size_t kept;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {62, 62}, {63, 63}, {64, 63}, {70, 63}};
  for (const auto& c : cases) {
    const std::string name(c.len, 'n');
    const auto req = encode_connect_request(1, name, {}, 96);
    // The name field starts at offset 4 and keeps its last byte for a NUL. A 70-byte name keeps 63
    // bytes, so the NUL sits at 4 + 63 = 67, directly before the address block.
    EXPECT_EQ(req[4 + c.kept], 0) << c.len;
    EXPECT_EQ(decode_connect_request(req)->name, std::string(c.kept, 'n'));

    ConnectReply reply;
    reply.stable_name = name;
    const auto bytes = encode_connect_reply(reply);
    EXPECT_EQ(bytes[c.kept], 0) << c.len;
    EXPECT_EQ(bytes[63], 0);
    EXPECT_EQ(decode_connect_reply(bytes)->stable_name, std::string(c.kept, 'n'));
  }
}

TEST(Handshake, ConnectRequestMustBeExactly80Bytes) {
  // 112 is the size of a connect reply, so a reply cannot be read as a request.
  for (std::size_t n : {0u, 79u, 81u, 112u}) {
    EXPECT_FALSE(decode_connect_request(B(n, 0)).has_value()) << n;
  }
  // A name field without NUL reads whole; invalid UTF-8 is replaced.
  B raw(80, 'x');
  raw[4] = 0xFF;
  auto req = decode_connect_request(raw);
  ASSERT_TRUE(req.has_value());
  // The single byte 0xFF becomes the three-byte UTF-8 replacement character, so the decoded string
  // has 66 bytes although the field holds 64.
  EXPECT_EQ(req->name, "\xEF\xBF\xBD" + std::string(63, 'x'));
}

TEST(Handshake, ConnectReplyLayoutsPerOutcome) {
  crypto::KeyMaterial key{};
  // The bytes run from 0xA0 to 0xBF without repeats, so a shifted or reordered key field cannot
  // match by accident.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  struct Case {
    const char* name;
    ConnectReply reply;
  };
  const Case cases[] = {
      {"accepted", {"Stable", 256, 0, 1, 0xDEADBEEF, key, 0}},
      {"full", {"Stable", 256, 64, NO_SID, 0, key, 0}},
      {"version", {"Stable", 256, 3, NO_SID, 0, key, CONNECT_STATUS_VERSION_MISMATCH}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode_connect_reply(c.reply);
    B want(112, 0);
    std::copy_n("Stable", 6, want.begin());
    want[64] = 0x00;
    want[65] = 0x01;
    // One byte is enough for the counts in this table (0, 64 and 3); the expected high byte stays
    // zero from the initial fill.
    want[66] = static_cast<std::uint8_t>(c.reply.live_sessions);
    want[68] = static_cast<std::uint8_t>(c.reply.sid);
    want[69] = static_cast<std::uint8_t>(c.reply.sid >> 8);
    // The shift picks the lowest byte first: 0xDEADBEEF is expected as EF BE AD DE at offsets 72
    // to 75.
    for (int i = 0; i < 4; ++i)
      want[72 + i] = static_cast<std::uint8_t>(c.reply.conn_id >> (8 * i));
    std::copy(key.begin(), key.end(), want.begin() + 76);
    want[108] = static_cast<std::uint8_t>(c.reply.status);
    EXPECT_EQ(B(bytes.begin(), bytes.end()), want);
    EXPECT_EQ(decode_connect_reply(bytes), c.reply);
  }
}

TEST(Handshake, DecodeConnectReplyNeeds112Bytes) {
  EXPECT_FALSE(decode_connect_reply(B(111, 0)).has_value());
  // Unlike the request, a reply may be longer than its layout: the 8 extra bytes are ignored.
  B raw(120, 'y');
  raw[68] = 7;
  raw[69] = 0;
  auto reply = decode_connect_reply(raw);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->stable_name, std::string(64, 'y'));
  EXPECT_EQ(reply->sid, 7);
}

// The whole handshake as both sides see it: framed, sealed with the handshake key, opened
// and decoded; the reply's key material then seals the session's datagrams.
TEST(Handshake, SealedRoundTrip) {
  const crypto::SessionKey handshake(crypto::DEFAULT_HANDSHAKE_KEY);
  const auto req = encode_connect_request(42, "", LOOPBACK_ADDRESS_BLOCK, PROTOCOL_VERSION);
  const B framed = encode_datagram(
      {FLAG_UNSEQUENCED | FLAG_PROBE, KIND_CONNECT_REQUEST, NO_SID, 5, std::nullopt, std::nullopt},
      req);
  const B sealed = crypto::encrypt(framed, handshake, 0x33);
  auto opened = crypto::decrypt(sealed, handshake);
  ASSERT_TRUE(opened.has_value());
  auto d = decode_datagram(*opened);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->header.kind, KIND_CONNECT_REQUEST);
  EXPECT_EQ(decode_connect_request(d->payload)->token, 42u);

  crypto::KeyMaterial material{};
  material[0] = 0x9C;
  material[31] = 1;
  ConnectReply reply{"Home", CONNECT_REPLY_FIXED, 0, 1, 77, material, CONNECT_STATUS_OK};
  const auto reply_bytes = encode_connect_reply(reply);
  // The reply still has to be sealed with the handshake key, because the receiver learns the
  // session's key material only by opening it.
  const B reply_sealed = crypto::encrypt(
      encode_datagram({FLAG_UNSEQUENCED, KIND_CONNECT_REPLY, 0, 9, std::nullopt, std::nullopt},
                      reply_bytes),
      handshake, 0x10);
  auto reply_open = crypto::decrypt(reply_sealed, handshake);
  ASSERT_TRUE(reply_open.has_value());
  auto got = decode_connect_reply(decode_datagram(*reply_open)->payload);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, reply);
  const auto session = crypto::make_key(std::span<const std::uint8_t, 32>(got->key_material));
  // The mask is the first byte of the key material, so 0x9C here shows that the key field arrived
  // at the right offset.
  EXPECT_EQ(session.mask, 0x9C);
}

}  // namespace
}  // namespace hollimar::messages
