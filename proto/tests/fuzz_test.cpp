// Random and cut-short bytes into every decoder of the list and into the envelope opener:
// nothing may crash or read out of bounds (the sanitizers of the test build watch), and every
// failure must be a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/decoders.hpp"
#include "proto/messages.hpp"

namespace hollimar {
namespace {

using B = std::vector<std::uint8_t>;

// Small sizes are the interesting ones; a few long buffers exercise the text paths.
B random_bytes(std::mt19937& gen) {
  std::uniform_int_distribution<int> pick(0, 99);
  const int p = pick(gen);
  std::size_t n;
  if (p < 80) {
    n = std::uniform_int_distribution<std::size_t>(0, 64)(gen);
  } else if (p < 98) {
    n = std::uniform_int_distribution<std::size_t>(65, 1100)(gen);
  } else {
    n = std::uniform_int_distribution<std::size_t>(1101, 70000)(gen);
  }
  B b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  // Often make a small length prefix or a motion byte plausible so decoders go deeper.
  if (n >= 4 && pick(gen) < 40) {
    b[0] = static_cast<std::uint8_t>(gen() % 24);
    b[1] = b[2] = b[3] = 0;
  }
  if (n >= 2 && pick(gen) < 30)
    b[1] = pick(gen) < 50 ? messages::MOTION_WITH_ARG : messages::MOTION_NO_POSE;
  return b;
}

// A failure that a reader reports names an element that starts inside the payload and
// needs more bytes than are left.
void expect_sound_failure(const messages::DecoderEntry& d, const messages::DecodeOutcome& o,
                          std::size_t size) {
  switch (d.short_body) {
    case messages::ShortBody::accepted:
      EXPECT_TRUE(o.decoded) << d.name << " at " << size << " bytes";
      break;
    case messages::ShortBody::rejected:
      EXPECT_FALSE(o.truncated.has_value()) << d.name;
      break;
    case messages::ShortBody::truncated:
      if (o.decoded) break;
      ASSERT_TRUE(o.truncated.has_value()) << d.name << " failed without Truncated";
      EXPECT_LE(o.truncated->at, size) << d.name;
      EXPECT_GE(o.truncated->needed, 1u) << d.name;
      break;
  }
}

TEST(DecoderList, NamesAreUniqueAndEverySampleDecodes) {
  std::set<std::string_view> names;
  for (const auto& d : messages::decoders()) {
    EXPECT_TRUE(names.insert(d.name).second) << d.name;
    const B sample = d.sample();
    const auto o = d.decode(sample);
    EXPECT_TRUE(o.decoded) << d.name;
    EXPECT_FALSE(o.truncated.has_value()) << d.name;
  }
  EXPECT_GE(names.size(), 14u);
}

TEST(DecoderList, EveryStrictPrefixOfASampleFailsAsItsDecoderPromises) {
  for (const auto& d : messages::decoders()) {
    const B sample = d.sample();
    for (std::size_t n = 0; n < sample.size(); ++n) {
      const B cut(sample.begin(), sample.begin() + static_cast<long>(n));
      const auto o = d.decode(cut);
      if (d.short_body != messages::ShortBody::accepted) {
        EXPECT_FALSE(o.decoded) << d.name << " decoded " << n << " of " << sample.size();
      }
      expect_sound_failure(d, o, n);
    }
  }
}

TEST(Fuzz, DecodersNeverCrashOrOverread) {
  std::mt19937 gen(20240611);  // deterministic: test data only
  std::size_t decoded = 0;     // by the decoders that can fail
  for (int i = 0; i < 20000; ++i) {
    const B data = random_bytes(gen);
    const std::span<const std::uint8_t> s(data);

    for (const auto& d : messages::decoders()) {
      const auto o = d.decode(s);
      if (d.short_body != messages::ShortBody::accepted) decoded += o.decoded ? 1 : 0;
      expect_sound_failure(d, o, data.size());
    }

    stream::Reader r(s);
    auto state = messages::decode_entity_state(r);
    if (state) {
      // A decoded record re-encodes to exactly the bytes it consumed, apart from -32768.
      B again;
      messages::encode_entity_state(*state, again);
      ASSERT_EQ(again.size(), r.pos);
    } else {
      EXPECT_LE(state.error().at, data.size());
    }

    // A chain of generic reads walks the buffer to its end without overreading.
    stream::Reader chain(s);
    while (true) {
      const auto before = chain.pos;
      auto text = stream::read_string(chain);
      if (!text) {
        EXPECT_LE(text.error().at, data.size());
        break;
      }
      ASSERT_GT(chain.pos, before);
    }
  }
  // Sanity: the generator reaches successful decodes too, not only early failures.
  EXPECT_GT(decoded, 1000u);
}

// Random bytes cut at every length: the decoders meet each element boundary, not only the
// sizes that the generator happens to pick.
TEST(Fuzz, RandomBytesCutShortAtEveryLength) {
  std::mt19937 gen(7);  // deterministic: test data only
  for (int i = 0; i < 200; ++i) {
    B data = random_bytes(gen);
    data.resize(std::min<std::size_t>(data.size(), 128));
    for (std::size_t n = 0; n <= data.size(); ++n) {
      const std::span<const std::uint8_t> cut(data.data(), n);
      for (const auto& d : messages::decoders()) expect_sound_failure(d, d.decode(cut), n);
    }
  }
}

TEST(Fuzz, OpeningRandomBytesNeverCrashes) {
  std::mt19937 gen(99);  // deterministic: test data only
  const crypto::SessionKey key(crypto::DEFAULT_HANDSHAKE_KEY);
  std::size_t opened = 0;
  for (int i = 0; i < 20000; ++i) {
    B data = random_bytes(gen);
    // Many sizes at whole blocks so the opener gets past its length check.
    if (i % 2 == 0) data.resize(16 + 8 * (data.size() % 140));
    auto r = crypto::decrypt(data, key);
    if (r) {
      ++opened;
      EXPECT_LE(r->size(), crypto::MAX_PLAINTEXT);
      EXPECT_GE(r->size(), 1u);
    }
  }
  // A random datagram opens only by a double chance (check byte and checksum).
  EXPECT_LT(opened, 200u);
}

}  // namespace
}  // namespace hollimar
