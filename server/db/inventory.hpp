// A rider's items: one change to one slot, stored in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "server/db/handle.hpp"

namespace hollimar::db {

namespace inventory_change {
struct Set {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  std::uint16_t item_id = 0;
  std::uint16_t count = 0;
  bool operator==(const Set&) const = default;
};
struct Add {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  std::uint16_t item_id = 0;
  std::uint16_t count = 0;
  bool operator==(const Add&) const = default;
};
struct Clear {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  bool operator==(const Clear&) const = default;
};
struct SlotRef {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  bool operator==(const SlotRef&) const = default;
};
struct Move {
  SlotRef from;
  SlotRef to;
  bool operator==(const Move&) const = default;
};
}  // namespace inventory_change

// One change to one rider's items.
using InventoryChange = std::variant<inventory_change::Set, inventory_change::Add,
                                     inventory_change::Clear, inventory_change::Move>;
// `Move { from: (1, 2), to: (1, 5) }` and the like.
std::string to_log_text(const InventoryChange& change);

// Stores one change in one transaction.
void apply_item_change(const Db& db, std::uint32_t character_id, const InventoryChange& change);

// What one slot holds.
struct SlotContents {
  std::uint16_t item_id = 0;
  std::uint16_t count = 0;
  bool operator==(const SlotContents&) const = default;
};
// The contents of one of the rider's slots; none when the slot is empty. A stored value
// outside the widths above fails the read.
std::optional<SlotContents> item_in_slot(const Db& db, std::uint32_t character_id,
                                         std::uint8_t container, std::uint8_t slot);

}  // namespace hollimar::db
