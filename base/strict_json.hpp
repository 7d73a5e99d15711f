// A strict reader of JSON records, for bodies that peers send: each record type lists its
// fields in a table, and the reader accepts exactly what the table allows (exact value types,
// unsigned integers in range, null only for optional members, no doubled keys, nothing after
// the value) while skipping keys it does not know. Runs on nlohmann's SAX interface, so no
// document tree is built and every rule is checked where the value stands.
//
// A record type R names its table with a static member function
//   static const strict_json::Schema<R>& json_schema();
// whose fields are listed in declaration order: that order names the first missing key and
// is the order of the array form (a record may also arrive as an array of its field values;
// a shorter array takes the defaults of optional fields, a longer one fails).
//
// Members may be std::string, bool, unsigned integers, records, enumerations, std::vector of
// any of these, std::map from text to any of these, and std::optional of any of these (the
// only kind that takes null, which empties it).
//
// An enumeration E names its table with a function found by argument lookup,
//   const strict_json::EnumSchema<E>& json_enum(E*);
// and is read from its text ("approved") or from an object whose one key is that text and
// whose value is null ({"approved":null}).
//
// A record may also take the keys of an inner record at its own level (`flatten`): its own
// keys are read where they stand, the inner record's keys are set aside and read after the
// closing brace, so errors in the object's syntax and in its own keys come first.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace hollimar::strict_json {

namespace detail {

struct RecordSchema;
struct EnumInfo;

enum class Take { ok, wrong_type, out_of_range };

// How one JSON value is stored into a member of a given C++ type (`target` points at it).
struct Sink {
  virtual ~Sink() = default;
  // What the value must be, for error texts: "a string", "u32", "struct Hello", ...
  virtual std::string expected() const = 0;
  virtual bool null(void*) const { return false; }
  virtual bool boolean(void*, bool) const { return false; }
  virtual bool integer() const { return false; }  // takes unsigned integers
  virtual Take unsigned_integer(void*, std::uint64_t) const { return Take::wrong_type; }
  virtual bool string(void*, std::string&) const { return false; }
  virtual const RecordSchema* record() const { return nullptr; }
  virtual const EnumInfo* enumeration() const { return nullptr; }
  virtual const Sink* element() const { return nullptr; }  // set for lists and maps
  virtual bool is_map() const { return false; }
  // A map's slot for a new key (on the pointer `open` gave).
  virtual void* insert(void*, std::string) const { return nullptr; }
  // Where a nested record or list is built: an optional gets its value here.
  virtual void* open(void* target) const { return target; }
  // A list's new last element (on the pointer `open` gave).
  virtual void* append(void*) const { return nullptr; }
};

struct FieldEntry {
  std::string key;
  bool required = false;
  const Sink* sink = nullptr;
  std::function<void*(void*)> member;  // the record's address to the member's
  std::vector<std::string> aliases;    // further spellings of the same key
};

struct RecordSchema {
  std::string name;  // "struct Hello"
  std::vector<FieldEntry> fields;
  bool array_form = true;
  // The inner record whose keys this record takes at its own level, and where it is.
  const RecordSchema* flattened = nullptr;
  std::function<void*(void*)> flattened_member;

  // The index of the field that `key` names, or -1.
  int field_index(std::string_view key) const;
};

struct EnumInfo {
  std::string name;                   // "enum Visibility"
  std::vector<std::string> variants;  // the accepted texts, for error texts
  // Stores the value of `text` at `target`; false when no value has that text.
  std::function<bool(void* target, std::string_view text)> set;
};

// Reads `text` into `target` through `sink`; the error text, or nothing.
std::optional<std::string> read_into(std::string_view text, const Sink& sink, void* target);

template <typename T>
struct SinkOf;

template <typename T>
const Sink& sink_of() {
  static const SinkOf<T> sink;
  return sink;
}

template <typename T>
concept Record = requires {
  T::json_schema();
};

template <typename T>
concept Enumeration = std::is_enum_v<T> && requires(T* p) {
  json_enum(p);
};

template <>
struct SinkOf<std::string> final : Sink {
  std::string expected() const override { return "a string"; }
  bool string(void* target, std::string& value) const override {
    *static_cast<std::string*>(target) = std::move(value);
    return true;
  }
};

template <>
struct SinkOf<bool> final : Sink {
  std::string expected() const override { return "a boolean"; }
  bool boolean(void* target, bool value) const override {
    *static_cast<bool*>(target) = value;
    return true;
  }
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct SinkOf<T> final : Sink {
  std::string expected() const override {
    std::string name = "u";  // appended: g++ 12 at -O2 misreads `"u" + std::string` as an overflow
    name += std::to_string(std::numeric_limits<T>::digits);
    return name;
  }
  bool integer() const override { return true; }
  Take unsigned_integer(void* target, std::uint64_t value) const override {
    if (value > std::numeric_limits<T>::max()) return Take::out_of_range;
    *static_cast<T*>(target) = static_cast<T>(value);
    return Take::ok;
  }
};

template <typename T>
struct SinkOf<std::optional<T>> final : Sink {
  const Sink& inner() const { return sink_of<T>(); }
  static void* value(void* target) { return &static_cast<std::optional<T>*>(target)->emplace(); }

  std::string expected() const override { return inner().expected(); }
  bool null(void* target) const override {
    static_cast<std::optional<T>*>(target)->reset();
    return true;
  }
  bool boolean(void* target, bool v) const override {
    if constexpr (std::same_as<T, bool>) {
      static_cast<std::optional<T>*>(target)->emplace(v);
      return true;
    } else {
      return false;
    }
  }
  bool integer() const override { return inner().integer(); }
  Take unsigned_integer(void* target, std::uint64_t v) const override {
    if (!inner().integer()) return Take::wrong_type;
    T probe{};
    const Take fits = inner().unsigned_integer(&probe, v);
    if (fits == Take::ok) static_cast<std::optional<T>*>(target)->emplace(std::move(probe));
    return fits;
  }
  bool string(void* target, std::string& v) const override {
    if constexpr (std::same_as<T, std::string>) {
      static_cast<std::optional<T>*>(target)->emplace(std::move(v));
      return true;
    } else {
      return false;
    }
  }
  const RecordSchema* record() const override { return inner().record(); }
  const EnumInfo* enumeration() const override { return inner().enumeration(); }
  const Sink* element() const override { return inner().element(); }
  bool is_map() const override { return inner().is_map(); }
  void* open(void* target) const override { return inner().open(value(target)); }
  void* append(void* list) const override { return inner().append(list); }
  void* insert(void* map, std::string key) const override {
    return inner().insert(map, std::move(key));
  }
};

template <typename T>
struct SinkOf<std::vector<T>> final : Sink {
  std::string expected() const override { return "a sequence"; }
  const Sink* element() const override { return &sink_of<T>(); }
  void* append(void* list) const override {
    return &static_cast<std::vector<T>*>(list)->emplace_back();
  }
};

template <typename T>
struct SinkOf<std::map<std::string, T>> final : Sink {
  std::string expected() const override { return "a map"; }
  const Sink* element() const override { return &sink_of<T>(); }
  bool is_map() const override { return true; }
  void* insert(void* map, std::string key) const override {
    // A repeated key keeps its last value.
    auto& slot = (*static_cast<std::map<std::string, T>*>(map))[std::move(key)];
    slot = T{};
    return &slot;
  }
};

template <Record T>
struct SinkOf<T> final : Sink {
  std::string expected() const override;
  const RecordSchema* record() const override;
};

template <Enumeration T>
struct SinkOf<T> final : Sink {
  std::string expected() const override;
  const EnumInfo* enumeration() const override;
};

}  // namespace detail

// One entry of a record's table.
template <typename R>
struct Field {
  detail::FieldEntry entry;
};

// A key that must be present.
template <typename R, typename M>
Field<R> required(std::string_view key, M R::*member) {
  return {detail::FieldEntry{
      std::string(key),
      true,
      &detail::sink_of<M>(),
      [member](void* record) -> void* { return &(static_cast<R*>(record)->*member); },
      {}}};
}

// A further spelling of a field's key: either spelling fills the member, both together are
// a repeated key.
template <typename R>
Field<R> also(Field<R> field, std::string_view alias) {
  field.entry.aliases.emplace_back(alias);
  return field;
}

// A key that may be missing: the member then keeps the value it was constructed with.
template <typename R, typename M>
Field<R> optional(std::string_view key, M R::*member) {
  Field<R> field = required(key, member);
  field.entry.required = false;
  return field;
}

// The table of record type R, its fields in declaration order. `name` is the type's name as
// error texts give it ("Hello" reads "struct Hello").
template <typename R>
class Schema : public detail::RecordSchema {
 public:
  Schema(std::string_view type_name, std::initializer_list<Field<R>> table) {
    name = "struct " + std::string(type_name);
    for (const auto& field : table) fields.push_back(field.entry);
  }

  // The record is read from an object only, never from the array of its field values.
  Schema& without_array_form() {
    array_form = false;
    return *this;
  }

  // The keys of the record member `inner` stand at this record's own level.
  template <detail::Record M>
  Schema& flatten(M R::*inner) {
    flattened = &M::json_schema();
    flattened_member = [inner](void* record) -> void* {
      return &(static_cast<R*>(record)->*inner);
    };
    return *this;
  }
};

// The texts of an enumeration's values; `other`, when set, is the value of every other text.
template <typename E>
class EnumSchema : public detail::EnumInfo {
 public:
  EnumSchema(std::string_view type_name,
             std::initializer_list<std::pair<std::string_view, E>> table,
             std::optional<E> other = std::nullopt) {
    name = "enum " + std::string(type_name);
    std::vector<std::pair<std::string, E>> values;
    for (const auto& [text, value] : table) {
      variants.emplace_back(text);
      values.emplace_back(std::string(text), value);
    }
    set = [values = std::move(values), other](void* target, std::string_view text) {
      for (const auto& [known, value] : values) {
        if (known == text) {
          *static_cast<E*>(target) = value;
          return true;
        }
      }
      if (!other) return false;
      *static_cast<E*>(target) = *other;
      return true;
    };
  }
};

template <detail::Record T>
std::string detail::SinkOf<T>::expected() const {
  return T::json_schema().name;
}

template <detail::Record T>
const detail::RecordSchema* detail::SinkOf<T>::record() const {
  return &T::json_schema();
}

template <detail::Enumeration T>
std::string detail::SinkOf<T>::expected() const {
  return json_enum(static_cast<T*>(nullptr)).name;
}

template <detail::Enumeration T>
const detail::EnumInfo* detail::SinkOf<T>::enumeration() const {
  return &json_enum(static_cast<T*>(nullptr));
}

// Reads one JSON value of type T from the whole text (white space may surround it). The error
// says what was wrong, e.g. "missing field `code`" or "invalid type: string \"1\", expected u32".
template <typename T>
std::expected<T, std::string> read(std::string_view text) {
  T value{};
  if (auto error = detail::read_into(text, detail::sink_of<T>(), &value)) {
    return std::unexpected(std::move(*error));
  }
  return value;
}

}  // namespace hollimar::strict_json
