/*
 * Reads the game's settings from JSON in one streaming pass and gives two of them out as
 * durations. The library pulls text through an iterator that records how far it has read, and
 * reports each event to a handler. The handler finds the value's field from the last key or the
 * array position, checks kind and range, and stores it in a config that starts from the defaults.
 * A refusal stops the parse, leaving a message that names the place. A field's position in FIELDS
 * links these stages, because the storing functions switch on that number.
 */
#include "server/gamedata/game_config.hpp"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"

namespace hollimar::server {

// The setting is unsigned while the duration counts in signed 64 bits, so the cap comes before the
// cast; without it a huge delay would turn negative.
std::chrono::milliseconds GameConfig::spawn_delay() const {
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(spawn_delay_ms, most)));
}

// Clamps on both sides: 0 or 3 gives 5 seconds, 30 stays 30, and a value too large for the signed
// count becomes the largest duration.
std::chrono::seconds GameConfig::autosave_interval() const {
  constexpr auto most = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  const std::uint64_t secs = std::clamp(autosave_secs, MIN_AUTOSAVE_SECS, most);
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

namespace {

// The kind selects the range check in `integer` and the wording of type errors. All lists hold u32
// elements.
enum class Kind { u8, u32, i32, u64, boolean, list };

// A row's index is the field number used by `close`, `set_bool`, `set_unsigned` and `set_signed`.
// Inserting or moving a row shifts those numbers, so their cases must change with it, and so does
// the meaning of settings files in array form.
struct FieldSpec {
  std::string_view key;
  Kind kind;
};

// Declared order: the array form gives the fields in exactly this order.
constexpr std::array<FieldSpec, 17> FIELDS{{
    {"subscription_level", Kind::u8},
    {"release_version", Kind::u32},
    {"starting_money", Kind::i32},
    {"starting_star_money", Kind::i32},
    {"spawn_delay_ms", Kind::u64},
    {"horse_type_id", Kind::u32},
    {"open_logins", Kind::boolean},
    {"autosave_secs", Kind::u64},
    {"new_character_intro", Kind::boolean},
    {"player_level_xp", Kind::list},
    {"horse_level_xp", Kind::list},
    {"quest_time_locks", Kind::boolean},
    {"quest_unlock_star_coins", Kind::i32},
    {"faction_level_star_coins", Kind::i32},
    {"horse_trainer_star_coins", Kind::i32},
    {"horse_care_star_coins", Kind::i32},
    {"stable_care_star_coins", Kind::i32},
}};

std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::u8:
      return "u8";
    case Kind::u32:
      return "u32";
    case Kind::i32:
      return "i32";
    case Kind::u64:
      return "u64";
    case Kind::boolean:
      return "a boolean";
    case Kind::list:
      return "a sequence";
  }
  return "";
}

// A char iterator that reports how far the JSON lexer has read, so errors found in the
// handler can name a line and column like the lexer's own errors do.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share the `read` counter, so the count keeps up even when the library advances a copy
  // of the iterator it was given.
  CountingIterator(const char* p, const char* base, std::size_t* read)
      : p_(p), base_(base), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // The count is taken from the position and not incremented, so it is the number of bytes
    // consumed: 1 after stepping past the first character.
    ++p_;
    *read_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    // Goes through the prefix form so that the shared count is updated here too.
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char* base_;
  std::size_t* read_;
};

// Line and column (both from 1) of the byte just before `offset`, as a reader reports them.
std::string where(std::string_view text, std::size_t offset) {
  // An offset past the end is pulled back, so the scan below stays inside the text.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, std::max<std::size_t>(offset - line_start, 1));
}

using Json = nlohmann::json;

// The SAX handler: walks the events once, filling a GameConfig and refusing on the first
// value that does not fit. Unknown keys' values are skipped with their nesting counted.
class Reader {
 public:
  Reader(std::string_view text, const std::size_t* read) : text_(text), read_(read) {}

  GameConfig config;
  std::optional<std::string> error;
  bool complete = false;  // the top-level value has ended

  // Null matches no field kind, so it is refused for a known field and does not mean "use the
  // default". Under an unknown key it is skipped like other values.
  bool null() { return scalar("null"); }
  bool boolean(bool v) {
    return scalar(fmt::format("boolean `{}`", v), [&](Kind kind, std::size_t f) {
      if (kind != Kind::boolean) return false;
      set_bool(f, v);
      return true;
    });
  }
  bool number_integer(Json::number_integer_t v) {
    // The third argument matters just for negative values; for the others the unsigned bits carry
    // the number.
    return integer(v < 0, static_cast<std::uint64_t>(v), v);
  }
  bool number_unsigned(Json::number_unsigned_t v) { return integer(false, v, 0); }
  // No field takes a fraction, so even 5.0 is refused. The original spelling `s` goes into the
  // message, so it shows what the file says.
  bool number_float(Json::number_float_t, const std::string& s) {
    return scalar(fmt::format("floating point `{}`", s));
  }
  bool string(std::string& s) { return scalar("string " + text::quote(s)); }
  bool binary(Json::binary_t&) { return scalar("bytes"); }

  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // Keys inside a skipped value must not touch `pending_` or `seen_`; a nested "open_logins" is
    // not the setting.
    if (skip_depth_ > 0) return true;
    // Only the top-level object has keys that reach here.
    pending_.reset();
    for (std::size_t f = 0; f < FIELDS.size(); ++f) {
      if (FIELDS[f].key == k) {
        // Just known fields are tracked, so a repeated unknown key passes while a repeated setting
        // is refused, even if both values agree.
        if (seen_[f]) return fail(fmt::format("duplicate field `{}`", k));
        seen_[f] = true;
        pending_ = f;
        return true;
      }
    }
    return true;  // unknown key: its value is skipped
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // A message already set by the handler is more exact than the library's, so it is kept.
    if (error) return false;
    // Once the top-level value has closed, the complaint can only be about what follows it, so the
    // library's text is replaced by a plainer one.
    if (complete) {
      error = fmt::format("trailing characters at {}", where(text_, position));
      return false;
    }
    std::string message = e.what();
    // The library prefixes its own exception id in brackets; the rest names line and column.
    if (message.starts_with("[json.exception.")) {
      const auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    error = std::move(message);
    return false;
  }

 private:
  enum class Top { none, object, array };

  // Returning false from an event makes the library stop. The place named is how far reading had
  // got, not where the refused value began.
  bool fail(std::string message) {
    error = fmt::format("{} at {}", message, where(text_, *read_));
    return false;
  }

  // The field the next value belongs to: the pending key's field, or the next array slot.
  // nullopt with ok=true means the value is skipped.
  std::optional<std::size_t> target(bool& ok) {
    ok = true;
    // The array form takes slots in order, so a field can be left out only at the end. With 17
    // fields, the eighteenth element is refused as "invalid length 18".
    if (top_ == Top::array) {
      if (index_ >= FIELDS.size()) {
        ok =
            fail(fmt::format("invalid length {}, expected struct GameConfig with at most {} "
                             "elements",
                             index_ + 1, FIELDS.size()));
        return std::nullopt;
      }
      return index_++;
    }
    // The pending key is used up by its one value. An empty result here means the key was unknown.
    auto f = pending_;
    pending_.reset();
    return f;
  }

  // Common path of single values. `set` receives the field's kind and number and returns false
  // when the kind does not fit, which becomes the type error. The order of the checks matters:
  // skipped values come first, then a bare top-level value, then a wrong element in a list, and
  // only then is a field taken.
  template <typename Set>
  bool scalar(const std::string& what, Set&& set) {
    if (skip_depth_ > 0) return true;
    if (top_ == Top::none)
      return fail(fmt::format("invalid type: {}, expected struct GameConfig", what));
    if (list_field_) {
      return fail(fmt::format("invalid type: {}, expected u32", what));
    }
    bool ok = true;
    const auto f = target(ok);
    if (!ok) return false;
    if (!f) return true;  // unknown key: value skipped
    if (!set(FIELDS[*f].kind, *f)) {
      return fail(
          fmt::format("invalid type: {}, expected {}", what, expected_text(FIELDS[*f].kind)));
    }
    return true;
  }
  // For values that fit no field: the setter refuses each kind, yet the checks for skipping and
  // for unknown keys still apply.
  bool scalar(const std::string& what) {
    return scalar(what, [](Kind, std::size_t) { return false; });
  }

  // Integers need their own path because they can fail in two ways: wrong kind for the field
  // ("invalid type") or right kind but out of range ("invalid value"). When `negative` is set,
  // `magnitude_bits` is the wrapped bit pattern and must not be compared as a size.
  bool integer(bool negative, std::uint64_t magnitude_bits, std::int64_t signed_value) {
    const std::string what = negative ? fmt::format("integer `{}`", signed_value)
                                      : fmt::format("integer `{}`", magnitude_bits);
    if (skip_depth_ > 0) return true;
    // List elements are handled before `scalar`, which refuses whatever reaches it while a list is
    // open.
    if (list_field_) {
      if (negative || magnitude_bits > std::numeric_limits<std::uint32_t>::max()) {
        return fail(fmt::format("invalid value: {}, expected u32", what));
      }
      list_.push_back(static_cast<std::uint32_t>(magnitude_bits));
      return true;
    }
    // The setter reports a range failure through this flag and still returns true; returning false
    // would make `scalar` report a wrong type instead.
    bool range_error = false;
    Kind range_kind = Kind::u8;
    const bool ok = scalar(what, [&](Kind kind, std::size_t f) {
      range_kind = kind;
      switch (kind) {
        case Kind::u8:
        case Kind::u32:
        case Kind::u64: {
          const std::uint64_t most = kind == Kind::u8 ? std::numeric_limits<std::uint8_t>::max()
                                     : kind == Kind::u32
                                         ? std::numeric_limits<std::uint32_t>::max()
                                         : std::numeric_limits<std::uint64_t>::max();
          // A subscription_level of 255 is stored and 256 is refused; the check comes before
          // `set_unsigned` narrows the value.
          if (negative || magnitude_bits > most) {
            range_error = true;
            return true;
          }
          set_unsigned(f, magnitude_bits);
          return true;
        }
        case Kind::i32: {
          // An unsigned value above the i32 range is replaced by the i64 maximum so that the check
          // below refuses it. A plain cast would turn 18446744073709551615 into -1 and let it
          // through.
          const std::int64_t v = negative ? signed_value
                                 : magnitude_bits > static_cast<std::uint64_t>(
                                                        std::numeric_limits<std::int32_t>::max())
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : static_cast<std::int64_t>(magnitude_bits);
          if (v < std::numeric_limits<std::int32_t>::min() ||
              v > std::numeric_limits<std::int32_t>::max()) {
            range_error = true;
            return true;
          }
          set_signed(f, static_cast<std::int32_t>(v));
          return true;
        }
        default:
          return false;
      }
    });
    if (ok && range_error) {
      return fail(fmt::format("invalid value: {}, expected {}", what, expected_text(range_kind)));
    }
    return ok;
  }

  bool open(bool array) {
    // Counts nesting inside a skipped value. For an unknown key holding {"a": [1]}, the depth goes
    // 1, 2, 1, 0, and the next key is read normally again.
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    // The first container decides the form, by key or by position, for the whole document.
    if (top_ == Top::none) {
      top_ = array ? Top::array : Top::object;
      return true;
    }
    const std::string_view what = array ? "sequence" : "map";
    if (list_field_) return fail(fmt::format("invalid type: {}, expected u32", what));
    bool ok = true;
    const auto f = target(ok);
    if (!ok) return false;
    if (!f) {
      skip_depth_ = 1;
      return true;
    }
    if (!array || FIELDS[*f].kind != Kind::list) {
      return fail(
          fmt::format("invalid type: {}, expected {}", what, expected_text(FIELDS[*f].kind)));
    }
    // From here until the matching `close`, integers are collected in `list_` and other values are
    // refused.
    list_field_ = f;
    list_.clear();
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // An open list must be checked before the top level, since both end through this method. An
    // empty list is accepted and gives an empty table.
    if (list_field_) {
      // 9 is the position of player_level_xp in FIELDS; the only other list field is
      // horse_level_xp at 10.
      if (*list_field_ == 9) {
        config.player_level_xp = levels::LevelTable(std::move(list_));
      } else {
        config.horse_level_xp = levels::LevelTable(std::move(list_));
      }
      list_.clear();
      list_field_.reset();
      return true;
    }
    top_ = Top::none;
    complete = true;
    return true;
  }

  // The cases in this and the next two setters are positions in FIELDS. A position without a case
  // is dropped silently, so a new field needs a row there and a case here.
  void set_bool(std::size_t f, bool v) {
    switch (f) {
      case 6:
        config.open_logins = v;
        break;
      case 8:
        config.new_character_intro = v;
        break;
      case 11:
        config.quest_time_locks = v;
        break;
      default:
        break;
    }
  }
  void set_unsigned(std::size_t f, std::uint64_t v) {
    switch (f) {
      case 0:
        config.subscription_level = static_cast<std::uint8_t>(v);
        break;
      case 1:
        config.release_version = static_cast<std::uint32_t>(v);
        break;
      case 4:
        config.spawn_delay_ms = v;
        break;
      case 5:
        config.horse_type_id = static_cast<std::uint32_t>(v);
        break;
      case 7:
        config.autosave_secs = v;
        break;
      default:
        break;
    }
  }
  void set_signed(std::size_t f, std::int32_t v) {
    switch (f) {
      case 2:
        config.starting_money = v;
        break;
      case 3:
        config.starting_star_money = v;
        break;
      case 12:
        config.quest_unlock_star_coins = v;
        break;
      case 13:
        config.faction_level_star_coins = v;
        break;
      case 14:
        config.horse_trainer_star_coins = v;
        break;
      case 15:
        config.horse_care_star_coins = v;
        break;
      case 16:
        config.stable_care_star_coins = v;
        break;
      default:
        break;
    }
  }

  std::string_view text_;
  const std::size_t* read_;
  Top top_ = Top::none;
  std::optional<std::size_t> pending_;
  int skip_depth_ = 0;
  std::size_t index_ = 0;
  std::bitset<FIELDS.size()> seen_;
  std::optional<std::size_t> list_field_;
  std::vector<std::uint32_t> list_;
};

}  // namespace

// The reader holds a view of `json` and a pointer to `read`, so both must outlive the parse; the
// returned config refers to neither.
GameConfig GameConfig::deserialize(std::string_view json) {
  // The JSON library would quietly skip a byte-order mark; the settings format has none.
  if (json.starts_with("\xEF\xBB\xBF")) {
    error::fail("expected value, found a byte-order mark at line 1 column 1");
  }
  std::size_t read = 0;
  Reader reader(json, &read);
  const char* base = json.data();
  CountingIterator first(base, base, &read);
  CountingIterator last(base + json.size(), base, &read);
  const bool ok = Json::sax_parse(first, last, &reader);
  if (!ok || reader.error) {
    error::fail("{}", reader.error.value_or("the settings could not be read"));
  }
  // The move is needed because a member of a local is not moved implicitly; without it both level
  // tables would be copied.
  return std::move(reader.config);
}

GameConfig load_game_config(const std::filesystem::path& path) {
  const std::string shown = file::utf8(path);
  std::string content = error::with_context(fmt::format("reading {}", shown), [&] {
    std::string bytes = file::read_all(path);
    // Checked within the reading step, so bad encoding is reported as a failure to read, not to
    // parse.
    if (!text::is_valid_utf8(bytes)) error::fail("stream did not contain valid UTF-8");
    return bytes;
  });
  return error::with_context(fmt::format("parsing {}", shown),
                             [&] { return GameConfig::deserialize(content); });
}

}  // namespace hollimar::server
