/*
 * Turns looks, poses and care values into compact JSON text and reads them back. Writing walks a
 * field table or a fixed array and appends to one string. Reading runs the text through an event
 * parser into a small tree of values, whose kinds, sizes and duplicate keys are checked before a
 * record is handed out. One field table per look drives the writer, the reader and the log text,
 * so the three agree on names and order. A wrong value in a known field gives up the whole record.
 */
#include "server/db/json_records.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "server/db/sqlite.hpp"

namespace hollimar::db {

// Row order is part of the stored format: read_look gives element i of an array to row i, so
// ["a","b"] sets face and hair. Moving a row would put stored array values into other fields, and
// renaming one would make read_look skip the old key.
const std::array<PlayerLookField, 9> player_look_fields{{
    {"face", &PlayerLook::face},
    {"hair", &PlayerLook::hair},
    {"eyes", &PlayerLook::eyes},
    {"top", &PlayerLook::top},
    {"pants", &PlayerLook::pants},
    {"shoes", &PlayerLook::shoes},
    {"hands", &PlayerLook::hands},
    {"hat", &PlayerLook::hat},
    {"decoration_head", &PlayerLook::decoration_head},
}};

const std::array<HorseLookField, 13> horse_look_fields{{
    {"body", &HorseLook::body},
    {"hair", &HorseLook::hair},
    {"saddle", &HorseLook::saddle},
    {"blanket", &HorseLook::blanket},
    {"reins", &HorseLook::reins},
    {"shoes", &HorseLook::shoes},
    {"decoration_tail", &HorseLook::decoration_tail},
    {"decoration_head", &HorseLook::decoration_head},
    {"leggings", &HorseLook::leggings},
    {"saddle_bag_left", &HorseLook::saddle_bag_left},
    {"saddle_bag_left_content", &HorseLook::saddle_bag_left_content},
    {"saddle_bag_right", &HorseLook::saddle_bag_right},
    {"saddle_bag_right_content", &HorseLook::saddle_bag_right_content},
}};

// ---- writers ----

std::string json_number(float value) {
  // JSON has no NaN or infinity. The null written here does not read back as a number: numbers()
  // rejects it, so one such component makes the whole pose or care record unusable.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const float magnitude = std::fabs(value);
  // Plain decimals in the usual range, exponent notation only for very large or small values.
  const bool plain = magnitude == 0.0f || (magnitude >= 1e-5f && magnitude < 1e16f);
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // float. Fixed form stays below 1e16, so the buffer has room to spare.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(buffer, result.ptr);
  // Only fixed form gets the suffix: 3 becomes 3.0 and 0.25 stays, while 1e-06 goes out without a
  // point.
  if (plain && out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace {

template <typename Look, typename Fields>
std::string look_to_json(const Look& look, const Fields& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out.push_back(',');
    first = false;
    out += text::json_string(field.name);
    out.push_back(':');
    out += text::json_string(look.*field.member);
  }
  out.push_back('}');
  return out;
}

template <std::size_t N>
void append_numbers(std::string& out, const std::array<float, N>& values) {
  out.push_back('[');
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out.push_back(',');
    out += json_number(values[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string player_look_to_json(const PlayerLook& look) {
  return look_to_json(look, player_look_fields);
}

std::string horse_look_to_json(const HorseLook& look) {
  return look_to_json(look, horse_look_fields);
}

std::string pose_to_json(const StoredPose& pose) {
  std::string out = "{\"pos\":";
  append_numbers(out, pose.pos);
  out += ",\"rot\":";
  append_numbers(out, pose.rot);
  out.push_back('}');
  return out;
}

std::string care_to_json(const CareValues& care) {
  std::string out;
  append_numbers(out, care);
  return out;
}

// ---- readers ----

namespace {

// A parsed JSON value, kept only as deep as the records need: members of objects keep their
// order and their duplicates, and anything nested below MAX_DEPTH is a placeholder.
struct Value {
  enum class Kind { null, boolean, number, string, array, object, deep };
  Value() = default;
  explicit Value(Kind k) : kind(k) {}
  Kind kind = Kind::null;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Depth counts the containers around a value, with the root at 0. In {"pos":[1,2,3]} the object is
// at 0, the array at 1 and the numbers at 2, the deepest level a reader looks at.
constexpr std::size_t MAX_DEPTH = 2;

// Collects the parser's events into a Value tree. stack_ points to the open containers that are
// kept, innermost last, while open_ counts the open containers whether kept or not. The two are
// equal while the parser is in kept content; once open_ is larger, events are only counted. For
// [[[[1]]]] the fourth array becomes a deep placeholder, open_ goes to 4 while stack_ stays at 3,
// and the 1 is dropped.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value take() { return std::move(root_); }

  bool null() override { return add(Value{}, false); }
  bool boolean(bool) override { return add(Value{Value::Kind::boolean}, false); }
  bool number_integer(number_integer_t v) override { return add_number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add_number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add_number(v); }
  bool string(string_t& v) override {
    Value value{Value::Kind::string};
    value.text = std::move(v);
    return add(std::move(value), false);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return add(Value{Value::Kind::object}, true); }
  bool key(string_t& v) override {
    if (open_ == stack_.size()) key_ = std::move(v);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return add(Value{Value::Kind::array}, true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool add_number(double v) {
    Value value{Value::Kind::number};
    value.number = v;
    return add(std::move(value), false);
  }

  bool add(Value value, bool container) {
    const std::size_t depth = open_;
    if (depth > stack_.size()) {  // inside content that is not kept
      if (container) ++open_;
      return true;
    }
    bool keep = container;
    if (depth > MAX_DEPTH) {
      value = Value{Value::Kind::deep};
      keep = false;
    }
    Value* slot = nullptr;
    if (stack_.empty()) {
      root_ = std::move(value);
      slot = &root_;
    } else if (Value& parent = *stack_.back(); parent.kind == Value::Kind::array) {
      parent.items.push_back(std::move(value));
      slot = &parent.items.back();
    } else {
      parent.members.emplace_back(std::move(key_), std::move(value));
      slot = &parent.members.back().second;
    }
    if (container) {
      ++open_;
      // The pointer stays valid while it is on the stack: only the innermost open container gains
      // elements, so the vector holding this one does not grow until close() has popped it.
      if (keep) stack_.push_back(slot);
    }
    return true;
  }

  bool close() {
    // Equal counts mean that the container now ending is a kept one. A dropped one lowers only
    // open_, and the counts are level again once the placeholder's own end arrives.
    if (open_ == stack_.size()) stack_.pop_back();
    --open_;
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::size_t open_ = 0;
  std::string key_;
};

std::optional<Value> parse(std::string_view text) {
  // A byte-order mark is not white space; the JSON reader would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Builder builder;
  // The last two arguments demand that the whole text is one JSON value and that comments are
  // errors. Bad syntax comes back as false through parse_error, not as an exception.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::nullopt;
  return builder.take();
}

// All or nothing: the array must have exactly N elements and each must be a number. For N = 3 both
// [1,2] and [1,null,3] give none.
template <std::size_t N>
std::optional<std::array<float, N>> numbers(const Value& value) {
  if (value.kind != Value::Kind::array || value.items.size() != N) return std::nullopt;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (value.items[i].kind != Value::Kind::number) return std::nullopt;
    out[i] = sqlite::narrow_to_float(value.items[i].number);
  }
  return out;
}

// Missing text gives the empty look. Unusable text gives none, which both callers turn into the
// empty look as well. Objects are matched by name, arrays by position.
template <typename Look, typename Fields>
std::optional<Look> read_look(const std::optional<std::string>& text, const Fields& fields) {
  Look look;
  if (!text) return look;
  const std::optional<Value> value = parse(*text);
  if (!value) return std::nullopt;
  if (value->kind == Value::Kind::object) {
    std::array<bool, std::tuple_size_v<Fields>> seen{};
    for (const auto& [key, member] : value->members) {
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != key) ++index;
      if (index == fields.size()) continue;  // names no field: skipped with its value
      // A known field given twice or holding anything but a string rejects the look; an unknown
      // key may repeat and hold any value.
      if (seen[index] || member.kind != Value::Kind::string) return std::nullopt;
      seen[index] = true;
      look.*fields[index].member = member.text;
    }
    return look;
  }
  if (value->kind == Value::Kind::array) {
    // A shorter array is accepted and leaves the remaining fields empty; a longer one would index
    // past the table.
    if (value->items.size() > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < value->items.size(); ++i) {
      if (value->items[i].kind != Value::Kind::string) return std::nullopt;
      look.*fields[i].member = value->items[i].text;
    }
    return look;
  }
  return std::nullopt;
}

}  // namespace

PlayerLook parse_player_look_json(const std::optional<std::string>& text) {
  return read_look<PlayerLook>(text, player_look_fields).value_or(PlayerLook{});
}

HorseLook parse_horse_look_json(const std::optional<std::string>& text) {
  return read_look<HorseLook>(text, horse_look_fields).value_or(HorseLook{});
}

std::optional<StoredPose> parse_pose_json(std::string_view text) {
  const std::optional<Value> value = parse(text);
  if (!value) return std::nullopt;
  const Value* pos = nullptr;
  const Value* rot = nullptr;
  if (value->kind == Value::Kind::object) {
    for (const auto& [key, member] : value->members) {
      const Value** target = key == "pos" ? &pos : key == "rot" ? &rot : nullptr;
      if (target == nullptr) continue;
      if (*target != nullptr) return std::nullopt;  // given twice
      *target = &member;
    }
  } else if (value->kind == Value::Kind::array && value->items.size() == 2) {
    pos = &value->items[0];
    rot = &value->items[1];
  }
  // Catches a missing key, an array of another length and a root that is neither object nor array.
  if (pos == nullptr || rot == nullptr) return std::nullopt;
  auto p = numbers<3>(*pos);
  auto r = numbers<4>(*rot);
  if (!p || !r) return std::nullopt;
  return StoredPose{*p, *r};
}

// Care values have no empty default as the looks do: missing text gives none, which differs from
// five stored zeros.
std::optional<CareValues> parse_care_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::optional<Value> value = parse(*text);
  if (!value) return std::nullopt;
  return numbers<5>(*value);
}

namespace {

// Walks the same table as the writer, so a new row appears in the log without a change here.
template <typename Look, typename Fields>
std::string look_log_text(std::string_view type, const Look& look, const Fields& fields) {
  std::string out(type);
  out += " { ";
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ", ";
    first = false;
    out += field.name;
    out += ": ";
    out += text::quote(text::decode_lossy(look.*field.member));
  }
  out += " }";
  return out;
}

}  // namespace

std::string to_log_text(const PlayerLook& look) {
  return look_log_text("PlayerLook", look, player_look_fields);
}

std::string to_log_text(const HorseLook& look) {
  return look_log_text("HorseLook", look, horse_look_fields);
}

}  // namespace hollimar::db
