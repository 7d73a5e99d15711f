/*
 * Reads JSON text straight into typed memory in one pass, without building a tree of the whole
 * document. The parser calls `Reader` for each token; a stack of frames remembers the containers
 * still open, and `next_slot` turns the top frame into the sink and target of the next value. Keys
 * that no schema knows are skipped, while those of a flattened record are set aside as small trees
 * and read by a nested `read_into` when the outer object ends. A handler that returns false stops
 * the parse, and the first message given to `fail` is what the caller gets.
 */
#include "base/strict_json.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace hollimar::strict_json::detail {

namespace {

// Where the next value goes: a sink and its target, or nowhere (a skipped value).
struct Slot {
  const Sink* sink = nullptr;
  void* target = nullptr;
  bool capture = false;  // the value is set aside for a flattened record
};

// The value of an enumeration given as a one-key object: only null.
struct UnitSink final : Sink {
  std::string expected() const override { return "unit"; }
  bool null(void*) const override { return true; }
};
const UnitSink unit_sink;

std::string unknown_variant(std::string_view text, const EnumInfo& info) {
  std::string accepted;
  for (std::size_t i = 0; i < info.variants.size(); ++i) {
    // The last separator is a word: three variants read as a, b or c, and two as a or b.
    if (i > 0) accepted += i + 1 == info.variants.size() ? " or " : ", ";
    accepted += "`" + info.variants[i] + "`";
  }
  return fmt::format("unknown variant {}, expected {}", text::quote(text), accepted);
}

// One container that is still open. Its `kind` decides which of the fields below are in use. The
// pointers to schemas, sinks and targets own nothing, so what they point at has to outlive the
// parse.
struct Frame {
  enum class Kind { object, array_record, list, map, enum_object, capture, skip };
  Kind kind = Kind::skip;
  const RecordSchema* schema = nullptr;   // object, array_record
  const Sink* list = nullptr;             // list, map: the container's own sink
  const EnumInfo* enumeration = nullptr;  // enum_object
  void* target = nullptr;
  std::vector<bool> seen;               // object: per field
  const FieldEntry* pending = nullptr;  // object: the field of the last key (null: skip it)
  void* pending_target = nullptr;       // map: the slot of the last key
  bool pending_unit = false;            // enum_object: the value of its key comes next
  bool capture_pending = false;         // object: the last key belongs to the flattened record
  std::string key;                      // object: that key; capture: the last key
  std::vector<std::pair<std::string, nlohmann::json>> captured;  // object: set aside
  nlohmann::json value;               // capture: the value being set aside
  std::vector<nlohmann::json*> open;  // capture: its containers still open
  std::size_t count = 0;              // array_record: values so far; enum_object: keys; skip: depth
};

class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Reader(const Sink& root, void* target) : root_{&root, target} {}

  std::optional<std::string> error;

  bool null() override {
    if (in_capture()) return add_captured(nullptr);
    // A slot is taken once for each value, and only outside a capture, because `next_slot` changes
    // the frame: it advances the count, appends an element or clears the pending key.
    const Slot slot = next_slot();
    if (slot.capture) return keep_captured(nullptr);
    if (!slot.sink || slot.sink->null(slot.target)) return true;
    return invalid_type("null", *slot.sink);
  }

  bool boolean(bool value) override {
    if (in_capture()) return add_captured(value);
    const Slot slot = next_slot();
    if (slot.capture) return keep_captured(value);
    if (!slot.sink || slot.sink->boolean(slot.target, value)) return true;
    return invalid_type(fmt::format("boolean `{}`", value), *slot.sink);
  }

  // Only negative integers come here; non-negative ones are number_unsigned.
  bool number_integer(number_integer_t value) override {
    if (in_capture()) return add_captured(value);
    const Slot slot = next_slot();
    if (slot.capture) return keep_captured(value);
    if (!slot.sink) return true;
    // "-0" is the one text that reads as 0 here.
    const std::string shown = value == 0 ? "-0" : std::to_string(value);
    // A negative number is not stored in any field. A sink that takes integers gets a complaint
    // about the value, as in "invalid value: integer `-5`"; any other sink gets one about the
    // type.
    if (slot.sink->integer()) {
      return fail(
          fmt::format("invalid value: integer `{}`, expected {}", shown, slot.sink->expected()));
    }
    return invalid_type(fmt::format("integer `{}`", shown), *slot.sink);
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (in_capture()) return add_captured(value);
    const Slot slot = next_slot();
    if (slot.capture) return keep_captured(value);
    if (!slot.sink) return true;
    switch (slot.sink->unsigned_integer(slot.target, value)) {
      case Take::ok:
        return true;
      case Take::out_of_range:
        return fail(
            fmt::format("invalid value: integer `{}`, expected {}", value, slot.sink->expected()));
      case Take::wrong_type:
        break;
    }
    return invalid_type(fmt::format("integer `{}`", value), *slot.sink);
  }

  // Fractions, exponents and integers beyond 64 bits: no field takes them.
  bool number_float(number_float_t value, const string_t& text) override {
    if (in_capture()) return add_captured(value);
    const Slot slot = next_slot();
    if (slot.capture) return keep_captured(value);
    if (!slot.sink) return true;
    return invalid_type(fmt::format("floating point `{}`", text), *slot.sink);
  }

  bool string(string_t& value) override {
    if (in_capture()) return add_captured(value);
    const Slot slot = next_slot();
    if (slot.capture) return keep_captured(value);
    if (!slot.sink) return true;
    if (const EnumInfo* info = slot.sink->enumeration()) {
      // A string selects the variant by its name, through the same `set` that `key` uses for the
      // form with a one-key object.
      if (info->set(slot.sink->open(slot.target), value)) return true;
      return fail(unknown_variant(value, *info));
    }
    // The quoted text is made before the sink gets `value`, so the message does not depend on what
    // the sink does with the string.
    const std::string shown = "string " + text::quote(value);
    if (slot.sink->string(slot.target, value)) return true;
    return invalid_type(shown, *slot.sink);
  }

  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // Skips come first: inside a skipped value a nested container only changes the depth, and no
    // slot is taken for it.
    if (in_skip()) return enter_skip();
    if (in_capture()) return open_captured(nlohmann::json::object());
    const Slot slot = next_slot();
    if (slot.capture) return start_capture(nlohmann::json::object());
    if (!slot.sink) return push_skip();
    if (slot.sink->is_map()) {
      Frame frame;
      frame.kind = Frame::Kind::map;
      frame.list = slot.sink;
      frame.target = slot.sink->open(slot.target);
      stack_.push_back(std::move(frame));
      return true;
    }
    if (const EnumInfo* info = slot.sink->enumeration()) {
      Frame frame;
      frame.kind = Frame::Kind::enum_object;
      frame.enumeration = info;
      frame.target = slot.sink->open(slot.target);
      stack_.push_back(std::move(frame));
      return true;
    }
    const RecordSchema* schema = slot.sink->record();
    if (!schema) return invalid_type("map", *slot.sink);
    Frame frame;
    frame.kind = Frame::Kind::object;
    frame.schema = schema;
    frame.target = slot.sink->open(slot.target);
    frame.seen.assign(schema->fields.size(), false);
    stack_.push_back(std::move(frame));
    return true;
  }

  bool key(string_t& name) override {
    if (in_skip()) return true;
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::Kind::capture:
        frame.key = name;
        return true;
      case Frame::Kind::map:
        frame.pending_target = frame.list->insert(frame.target, name);
        return true;
      case Frame::Kind::enum_object:
        // For {"a": null, "b": null} the first key sets the variant and the second fails here,
        // before its value is read.
        if (frame.count++ > 0) {
          return fail(fmt::format("invalid type: map with more than one key, expected {}",
                                  frame.enumeration->name));
        }
        if (!frame.enumeration->set(frame.target, name)) {
          return fail(unknown_variant(name, *frame.enumeration));
        }
        frame.pending_unit = true;
        return true;
      default:
        break;
    }
    frame.pending = nullptr;
    frame.capture_pending = false;
    // The record's own fields are looked up before the flattened ones, so a name that both have
    // goes to the own field. A name that neither has leaves both marks clear, and `next_slot` then
    // skips its value.
    const int i = frame.schema->field_index(name);
    if (i >= 0) {
      const auto index = static_cast<std::size_t>(i);
      const FieldEntry& field = frame.schema->fields[index];
      // An alias counts as its field, since both give the same index: the main key and an alias in
      // one object are a duplicate.
      if (frame.seen[index]) return fail(fmt::format("duplicate field `{}`", field.key));
      frame.seen[index] = true;
      frame.pending = &field;
    } else if (frame.schema->flattened && frame.schema->flattened->field_index(name) >= 0) {
      frame.capture_pending = true;
      frame.key = name;
    }
    return true;
  }

  bool end_object() override {
    if (in_skip()) return leave_skip();
    if (in_capture()) return close_captured();
    Frame& frame = stack_.back();
    if (frame.kind == Frame::Kind::enum_object && frame.count == 0) {
      return fail(fmt::format("invalid type: empty map, expected {}", frame.enumeration->name));
    }
    if (frame.kind == Frame::Kind::object) {
      // Missing fields of the outer record are told before the flattened record is read. Both
      // steps use the frame, so it is popped only after them.
      if (!check_required(*frame.schema, frame.seen)) return false;
      if (frame.schema->flattened && !read_flattened(frame)) return false;
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (in_skip()) return enter_skip();
    if (in_capture()) return open_captured(nlohmann::json::array());
    const Slot slot = next_slot();
    if (slot.capture) return start_capture(nlohmann::json::array());
    if (!slot.sink) return push_skip();
    Frame frame;
    // A map has an element sink too, so `element` alone does not make a list.
    if (slot.sink->element() && !slot.sink->is_map()) {
      frame.kind = Frame::Kind::list;
      frame.list = slot.sink;
    } else if (const RecordSchema* schema = slot.sink->record();
               schema != nullptr && schema->array_form) {
      frame.kind = Frame::Kind::array_record;
      frame.schema = schema;
    } else {
      return invalid_type("sequence", *slot.sink);
    }
    frame.target = slot.sink->open(slot.target);
    stack_.push_back(std::move(frame));
    return true;
  }

  bool end_array() override {
    if (in_skip()) return leave_skip();
    if (in_capture()) return close_captured();
    const Frame& frame = stack_.back();
    if (frame.kind == Frame::Kind::array_record) {
      const auto& fields = frame.schema->fields;
      bool short_of_required = false;
      // Only fields after the last value can be missing. With three fields, the first two
      // required, an array of one value fails, two or three pass, and four fail on the count.
      for (std::size_t i = frame.count; i < fields.size(); ++i) {
        short_of_required = short_of_required || fields[i].required;
      }
      if (frame.count > fields.size() || short_of_required) {
        return fail(fmt::format("invalid length {}, expected {} with {} element{}", frame.count,
                                frame.schema->name, fields.size(), fields.size() == 1 ? "" : "s"));
      }
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view message = e.what();
    if (const auto end = message.find("] "); message.starts_with("[json.") && end != message.npos) {
      message.remove_prefix(end + 2);
    }
    // The library quotes what it read, which may be any bytes.
    return fail(text::decode_lossy(message));
  }

 private:
  // Looking at the top frame is enough: one skip or capture frame stands for its whole value,
  // however deeply nested, and nothing is pushed above it.
  bool in_skip() const { return !stack_.empty() && stack_.back().kind == Frame::Kind::skip; }
  bool in_capture() const { return !stack_.empty() && stack_.back().kind == Frame::Kind::capture; }

  // A whole scalar value of a flattened record's key: set aside at once.
  bool keep_captured(nlohmann::json value) {
    // The object that owns the flattened record has to be on top of the stack here, for its `key`
    // still holds the name of this value.
    Frame& frame = stack_.back();
    frame.captured.emplace_back(std::move(frame.key), std::move(value));
    return true;
  }

  bool start_capture(nlohmann::json container) {
    Frame frame;
    frame.kind = Frame::Kind::capture;
    frame.value = std::move(container);
    stack_.push_back(std::move(frame));
    // The address is taken after the push, because moving the frame into the stack moves its
    // `value`. It stays good while the capture lasts, since the stack does not grow in that time.
    stack_.back().open.push_back(&stack_.back().value);
    return true;
  }

  // Stores a value into the innermost open container of the value being set aside.
  nlohmann::json* add_to_capture(nlohmann::json value) {
    Frame& frame = stack_.back();
    nlohmann::json& container = *frame.open.back();
    if (container.is_object()) {
      nlohmann::json& slot = container[frame.key];
      slot = std::move(value);
      return &slot;
    }
    container.push_back(std::move(value));
    // The address stays valid while the new container is open: additions go only to the innermost
    // one, so its parent does not grow until it is closed.
    return &container.back();
  }

  bool add_captured(nlohmann::json value) {
    add_to_capture(std::move(value));
    return true;
  }

  bool open_captured(nlohmann::json container) {
    nlohmann::json* added = add_to_capture(std::move(container));
    stack_.back().open.push_back(added);
    return true;
  }

  bool close_captured() {
    Frame& frame = stack_.back();
    // `open` runs empty only when the outermost container closes. The value is moved out before
    // the pop destroys its frame, and after the pop the outer object is on top again, as
    // `keep_captured` needs.
    frame.open.pop_back();
    if (!frame.open.empty()) return true;
    nlohmann::json value = std::move(frame.value);
    stack_.pop_back();
    return keep_captured(std::move(value));
  }

  bool check_required(const RecordSchema& schema, const std::vector<bool>& seen) {
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      if (schema.fields[i].required && !seen[i]) {
        return fail(fmt::format("missing field `{}`", schema.fields[i].key));
      }
    }
    return true;
  }

  // Reads the keys set aside for the flattened record, in the order they came.
  bool read_flattened(Frame& frame) {
    const RecordSchema& inner = *frame.schema->flattened;
    void* target = frame.schema->flattened_member(frame.target);
    std::vector<bool> seen(inner.fields.size(), false);
    for (const auto& [name, value] : frame.captured) {
      // The index cannot be -1 here: `key` sets aside only names that the inner schema knows.
      const auto index = static_cast<std::size_t>(inner.field_index(name));
      const FieldEntry& field = inner.fields[index];
      if (seen[index]) return fail(fmt::format("duplicate field `{}`", field.key));
      seen[index] = true;
      // The value is turned back into text and read by a `Reader` of its own, so it goes through
      // the field's sink like any other value. A wrong type is therefore told only when the outer
      // object ends, after errors in its own fields.
      if (auto problem = read_into(value.dump(), *field.sink, field.member(target))) {
        return fail(std::move(*problem));
      }
    }
    return check_required(inner, seen);
  }

  bool push_skip() {
    Frame frame;
    frame.kind = Frame::Kind::skip;
    // The count is the depth: for [[1], {}] it runs 1, 2, 1, 2, 1, 0, and at 0 `leave_skip` pops
    // the frame.
    frame.count = 1;
    stack_.push_back(std::move(frame));
    return true;
  }

  bool enter_skip() {
    ++stack_.back().count;
    return true;
  }

  bool leave_skip() {
    if (--stack_.back().count == 0) stack_.pop_back();
    return true;
  }

  // The slot of the value that starts now.
  Slot next_slot() {
    if (stack_.empty()) return root_;
    Frame& frame = stack_.back();
    switch (frame.kind) {
      case Frame::Kind::object: {
        if (std::exchange(frame.capture_pending, false)) return {nullptr, nullptr, true};
        const FieldEntry* field = std::exchange(frame.pending, nullptr);
        if (!field) return {};
        return {field->sink, field->member(frame.target)};
      }
      case Frame::Kind::array_record: {
        const std::size_t index = frame.count++;
        // Values past the last field are skipped here and counted for the length error.
        if (index >= frame.schema->fields.size()) return {};
        const FieldEntry& field = frame.schema->fields[index];
        return {field.sink, field.member(frame.target)};
      }
      case Frame::Kind::list:
        // The element is appended before its value is known to fit. Its address is used only until
        // that value ends, and the next append comes after that.
        return {frame.list->element(), frame.list->append(frame.target)};
      case Frame::Kind::map:
        return {frame.list->element(), std::exchange(frame.pending_target, nullptr)};
      case Frame::Kind::enum_object:
        if (!std::exchange(frame.pending_unit, false)) return {};
        return {&unit_sink, nullptr};
      case Frame::Kind::capture:
      case Frame::Kind::skip:
        return {};
    }
    return {};
  }

  bool invalid_type(std::string_view found, const Sink& sink) {
    return fail(fmt::format("invalid type: {}, expected {}", found, sink.expected()));
  }

  bool fail(std::string message) {
    if (!error) error = std::move(message);
    return false;
  }

  Slot root_;
  std::vector<Frame> stack_;
};

}  // namespace

// Searches in field order and compares exactly, case included. The index it returns is also the
// field's place in `seen`; -1 means that neither a key nor an alias matches.
int RecordSchema::field_index(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
    for (const auto& alias : fields[i].aliases) {
      if (alias == key) return static_cast<int>(i);
    }
  }
  return -1;
}

// Returns nothing when the text was read, otherwise the message. After a failure the target may
// already hold values that came before the error, because sinks are called as the parse goes. The
// text has to be one whole value: the library reports anything but white space after it as an
// error.
std::optional<std::string> read_into(std::string_view text, const Sink& sink, void* target) {
  // The library would pass over a byte-order mark; JSON has none.
  if (text.starts_with("\xEF\xBB\xBF")) return "a byte-order mark is not JSON";
  Reader reader(sink, target);
  const bool ok = nlohmann::json::sax_parse(text, &reader);
  if (ok) return std::nullopt;
  if (reader.error) return reader.error;
  return "the JSON text could not be read";
}

}  // namespace hollimar::strict_json::detail
