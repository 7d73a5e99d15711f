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
};

struct Frame {
  enum class Kind { object, array_record, list, skip };
  Kind kind = Kind::skip;
  const RecordSchema* schema = nullptr;  // object, array_record
  const Sink* list = nullptr;            // list: the list's own sink
  void* target = nullptr;
  std::vector<bool> seen;               // object: per field
  const FieldEntry* pending = nullptr;  // object: the field of the last key (null: skip it)
  std::size_t count = 0;                // array_record: values so far; skip: nesting depth
};

class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Reader(const Sink& root, void* target) : root_{&root, target} {}

  std::optional<std::string> error;

  bool null() override {
    const Slot slot = next_slot();
    if (!slot.sink || slot.sink->null(slot.target)) return true;
    return invalid_type("null", *slot.sink);
  }

  bool boolean(bool value) override {
    const Slot slot = next_slot();
    if (!slot.sink || slot.sink->boolean(slot.target, value)) return true;
    return invalid_type(fmt::format("boolean `{}`", value), *slot.sink);
  }

  // Only negative integers come here; non-negative ones are number_unsigned.
  bool number_integer(number_integer_t value) override {
    const Slot slot = next_slot();
    if (!slot.sink) return true;
    // "-0" is the one text that reads as 0 here.
    const std::string shown = value == 0 ? "-0" : std::to_string(value);
    if (slot.sink->integer()) {
      return fail(
          fmt::format("invalid value: integer `{}`, expected {}", shown, slot.sink->expected()));
    }
    return invalid_type(fmt::format("integer `{}`", shown), *slot.sink);
  }

  bool number_unsigned(number_unsigned_t value) override {
    const Slot slot = next_slot();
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
  bool number_float(number_float_t, const string_t& text) override {
    const Slot slot = next_slot();
    if (!slot.sink) return true;
    return invalid_type(fmt::format("floating point `{}`", text), *slot.sink);
  }

  bool string(string_t& value) override {
    const Slot slot = next_slot();
    if (!slot.sink) return true;
    const std::string shown = "string " + text::quote(value);
    if (slot.sink->string(slot.target, value)) return true;
    return invalid_type(shown, *slot.sink);
  }

  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (in_skip()) return enter_skip();
    const Slot slot = next_slot();
    if (!slot.sink) return push_skip();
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
    frame.pending = nullptr;
    const auto& fields = frame.schema->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      if (frame.seen[i]) return fail(fmt::format("duplicate field `{}`", name));
      frame.seen[i] = true;
      frame.pending = &fields[i];
      break;
    }
    return true;
  }

  bool end_object() override {
    if (in_skip()) return leave_skip();
    const Frame& frame = stack_.back();
    const auto& fields = frame.schema->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !frame.seen[i]) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (in_skip()) return enter_skip();
    const Slot slot = next_slot();
    if (!slot.sink) return push_skip();
    Frame frame;
    frame.target = slot.sink->open(slot.target);
    if (slot.sink->element()) {
      frame.kind = Frame::Kind::list;
      frame.list = slot.sink;
    } else if (const RecordSchema* schema = slot.sink->record()) {
      frame.kind = Frame::Kind::array_record;
      frame.schema = schema;
    } else {
      return invalid_type("sequence", *slot.sink);
    }
    stack_.push_back(std::move(frame));
    return true;
  }

  bool end_array() override {
    if (in_skip()) return leave_skip();
    const Frame& frame = stack_.back();
    if (frame.kind == Frame::Kind::array_record) {
      const auto& fields = frame.schema->fields;
      bool short_of_required = false;
      for (std::size_t i = frame.count; i < fields.size(); ++i) {
        short_of_required = short_of_required || fields[i].required;
      }
      if (frame.count > fields.size() || short_of_required) {
        return fail(fmt::format("invalid length {}, expected {} with {} elements", frame.count,
                                frame.schema->name, fields.size()));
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
  bool in_skip() const { return !stack_.empty() && stack_.back().kind == Frame::Kind::skip; }

  bool push_skip() {
    Frame frame;
    frame.kind = Frame::Kind::skip;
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
        return {frame.list->element(), frame.list->append(frame.target)};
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
