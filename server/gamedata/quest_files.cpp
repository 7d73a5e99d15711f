// The client's quest-chain files: listing them, finding the quest records and reading each
// record's reward and repeat value backwards from the record's end.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"
#include "server/gamedata/catalog.hpp"

namespace hollimar::catalog {

namespace {

using bytes::u32_at;

constexpr std::array<std::uint8_t, 8> QUEST_MARKER{0xFF, 0xFF, 0xFF, 0xFF, 0x7B, 0, 0, 0};
constexpr std::size_t MAX_TRAILING = 256;
constexpr std::uint32_t MAX_TEXT = 512;
constexpr std::uint32_t MAX_LEVEL = 1000;
constexpr std::uint32_t MAX_REPEAT = 3;
constexpr std::uint32_t MAX_AMOUNT = 9'999'999;

// Windows lists a folder ordered by upper-cased names; names equal but for case fall back
// to their bytes so the order is total.
std::string windows_sort_key(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// A cursor that walks a record from its end down to its floor (the body start). Every step
// is checked against the floor, so a damaged record fails instead of reading past its data.
class Backward {
 public:
  Backward(std::span<const std::uint8_t> file, std::size_t floor, std::size_t end)
      : file_(file), floor_(floor), cursor_(end) {}

  bool trailing_list() {
    for (std::size_t k = 0; k <= MAX_TRAILING; ++k) {
      if (cursor_ < floor_ || cursor_ - floor_ < 4 + 4 * k) return false;
      const std::size_t pos = cursor_ - 4 - 4 * k;
      if (u32_at(file_, pos) == k) {
        cursor_ = pos;
        return true;
      }
    }
    return false;
  }

  bool u32(std::uint32_t& out) {
    if (!room(4)) return false;
    cursor_ -= 4;
    out = u32_at(file_, cursor_);
    return true;
  }

  bool skip(std::size_t count) {
    if (!room(4 * count)) return false;
    cursor_ -= 4 * count;
    return true;
  }

  // A text ending at the cursor: the u32 0, or a header (length in the low 24 bits, key in
  // the top byte) and that many scrambled bytes. The shortest length that fits wins.
  bool text() {
    if (!room(4)) return false;
    const std::size_t q = cursor_;
    if (u32_at(file_, q - 4) == 0) {
      cursor_ = q - 4;
      return true;
    }
    for (std::uint32_t length = 1; length <= MAX_TEXT; ++length) {
      if (!room(4 + length)) return false;
      const std::size_t h = q - 4 - length;
      const std::uint32_t header = u32_at(file_, h);
      if ((header & 0xFFFFFF) != length) continue;
      const auto key = static_cast<std::uint8_t>(header >> 24);
      if (decode_quest_text(file_.subspan(h + 4, length), key)) {
        cursor_ = h;
        return true;
      }
    }
    return false;
  }

 private:
  bool room(std::size_t bytes) const { return cursor_ >= floor_ && cursor_ - floor_ >= bytes; }

  std::span<const std::uint8_t> file_;
  std::size_t floor_;
  std::size_t cursor_;
};

struct Candidate {
  std::size_t marker = 0;
  std::uint32_t id = 0;
  std::string name;
  std::size_t body = 0;
};

std::optional<CatalogQuest> read_candidate(std::span<const std::uint8_t> file, const Candidate& c,
                                           std::size_t end) {
  Backward r(file, c.body, end);
  std::uint32_t unused = 0;
  std::array<std::uint32_t, 10> block{};
  std::uint32_t xp = 0, horse_xp = 0, level_a = 0, level_b = 0, repeat = 0, faction = 0;
  // Ten u32 read downwards: block[9] ends up lowest in the file.
  const auto ten = [&] {
    for (std::uint32_t& v : block) {
      if (!r.u32(v)) return false;
    }
    return true;
  };
  const bool ok = r.trailing_list() && r.text() && r.skip(14) && r.text() && ten() &&
                  r.u32(horse_xp) && r.u32(xp) && r.skip(1) && r.text() && r.skip(1) && r.text() &&
                  r.skip(1) && r.text() && r.skip(4) && r.text() && r.skip(11) && r.u32(unused) &&
                  r.u32(unused) && r.skip(2) && r.text() && r.skip(6) && r.u32(level_a) &&
                  r.u32(level_b) && r.skip(2) && r.u32(repeat) && r.skip(1) && r.u32(faction);
  if (!ok) return std::nullopt;
  const std::uint32_t reputation = block[9];
  const auto money = static_cast<std::int32_t>(block[8]);
  const auto money_magnitude = std::llabs(static_cast<long long>(money));
  if (level_a > MAX_LEVEL || level_b > MAX_LEVEL || repeat > MAX_REPEAT || faction > 0xFFFF ||
      xp > MAX_AMOUNT || horse_xp > MAX_AMOUNT || reputation > MAX_AMOUNT ||
      money_magnitude > MAX_AMOUNT || c.id > 0xFFFF) {
    return std::nullopt;
  }
  return CatalogQuest{static_cast<std::uint16_t>(c.id), c.name, repeat,
                      QuestReward{xp, horse_xp, money, faction, reputation}};
}

}  // namespace

std::optional<std::string> decode_quest_text(std::span<const std::uint8_t> bytes,
                                             std::uint8_t key) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    const auto c = static_cast<std::uint8_t>(b + key);
    if (c < 32 || c > 126) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::vector<std::filesystem::path> quest_files(const std::filesystem::path& folder) {
  struct Found {
    std::string key;
    std::string name;
    std::filesystem::path path;
  };
  std::vector<Found> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = file::utf8(it->path().filename());
    if (!text::is_valid_utf8(name)) continue;
    if (name.starts_with("QuestChain") && name.ends_with(".pxo")) {
      found.push_back(Found{windows_sort_key(name), std::move(name), it->path()});
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.key, a.name) < std::tie(b.key, b.name);
  });
  std::vector<std::filesystem::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

QuestScan scan_quest_file(std::span<const std::uint8_t> file) {
  std::vector<Candidate> candidates;
  if (file.size() >= QUEST_MARKER.size()) {
    for (std::size_t i = 0; i + QUEST_MARKER.size() <= file.size(); ++i) {
      if (!std::equal(QUEST_MARKER.begin(), QUEST_MARKER.end(), file.begin() + i)) continue;
      auto header = read_record_header(file, i + QUEST_MARKER.size());
      if (!header) continue;
      candidates.push_back(Candidate{i, header->id, std::move(header->name), header->body});
    }
  }
  QuestScan scan;
  for (std::size_t n = 0; n < candidates.size(); ++n) {
    const std::size_t end = n + 1 < candidates.size() ? candidates[n + 1].marker : file.size();
    if (auto quest = read_candidate(file, candidates[n], end)) {
      scan.quests.push_back(std::move(*quest));
    } else {
      scan.unreadable.push_back(candidates[n].id);
    }
  }
  return scan;
}

}  // namespace hollimar::catalog
