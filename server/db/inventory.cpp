/*
 * Stores a character's items as rows keyed by character, container and slot, and changes or reads
 * one slot at a time. A change arrives as a variant, and std::visit picks the statements for its
 * alternative, which run in one transaction under the handle's lock. An empty slot is normally a
 * missing row, so clearing deletes and reading may find nothing. The same variant can also be
 * rendered as text without touching the database.
 */
#include "server/db/inventory.hpp"

#include <fmt/format.h>

namespace hollimar::db {

namespace {

// Merges several lambdas into one callable for std::visit. The using-declaration puts their call
// operators in one overload set; without it the call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Runs on the connection its caller already holds, so it joins the caller's transaction. Clearing
// an empty slot matches no row and changes nothing.
void clear_slot(sqlite::Connection& connection, std::uint32_t character_id, std::uint8_t container,
                std::uint8_t slot) {
  connection.execute("DELETE FROM items WHERE character_id = ?1 AND container = ?2 AND slot = ?3",
                     character_id, container, slot);
}

}  // namespace

std::string to_log_text(const InventoryChange& change) {
  using namespace inventory_change;
  return std::visit(
      Overloaded{
          [](const Set& c) {
            // Doubled braces print as single ones: "Set { container: 1, slot: 2, item_id: 30,
            // count: 4 }".
            return fmt::format("Set {{ container: {}, slot: {}, item_id: {}, count: {} }}",
                               c.container, c.slot, c.item_id, c.count);
          },
          [](const Add& c) {
            return fmt::format("Add {{ container: {}, slot: {}, item_id: {}, count: {} }}",
                               c.container, c.slot, c.item_id, c.count);
          },
          [](const Clear& c) {
            return fmt::format("Clear {{ container: {}, slot: {} }}", c.container, c.slot);
          },
          [](const Move& c) {
            return fmt::format("Move {{ from: ({}, {}), to: ({}, {}) }}", c.from.container,
                               c.from.slot, c.to.container, c.to.slot);
          },
      },
      change);
}

// Takes the handle's non-recursive mutex, so it must not be called from inside a `locked` body on
// the same handle. If a statement throws, the commit is skipped and the open transaction is rolled
// back, so a move is never left half done.
void apply_item_change(const Db& db, std::uint32_t character_id, const InventoryChange& change) {
  using namespace inventory_change;
  db.locked([&](sqlite::Connection& connection) {
    sqlite::Transaction transaction(connection);
    std::visit(
        Overloaded{
            [&](const Set& c) {
              // A count of 0 empties the slot instead of storing a row with nothing in it.
              if (c.count == 0) return clear_slot(connection, character_id, c.container, c.slot);
              connection.execute(
                  "INSERT INTO items (character_id, container, slot, item_id, count) VALUES "
                  "(?1, ?2, ?3, ?4, ?5)\n"
                  "ON CONFLICT(character_id, container, slot) DO UPDATE SET item_id = ?4, "
                  "count = ?5",
                  character_id, c.container, c.slot, c.item_id, c.count);
            },
            [&](const Add& c) {
              // Adding nothing must not reach the upsert, which would replace a different item
              // with a count of 0. For equal items, 65530 plus 10 stores 65535, which still fits
              // the uint16_t that item_in_slot reads.
              if (c.count == 0) return;
              // The CASE sees the item stored before the change: the same item grows
              // (capped), another item is replaced.
              connection.execute(
                  "INSERT INTO items (character_id, container, slot, item_id, count) VALUES "
                  "(?1, ?2, ?3, ?4, ?5)\n"
                  "ON CONFLICT(character_id, container, slot) DO UPDATE SET\n"
                  "count = CASE WHEN item_id = ?4 THEN MIN(count + ?5, 65535) ELSE ?5 END,\n"
                  "item_id = ?4",
                  character_id, c.container, c.slot, c.item_id, c.count);
            },
            [&](const Clear& c) { clear_slot(connection, character_id, c.container, c.slot); },
            [&](const Move& c) {
              // Park the source at (-1, -1), bring the target's row to the source, then
              // put the parked row into the target: a swap that works for empty slots too.
              connection.execute(
                  "UPDATE items SET container = -1, slot = -1 WHERE character_id = ?1 AND "
                  "container = ?2 AND slot = ?3",
                  character_id, c.from.container, c.from.slot);
              // The primary key allows one row per slot, so the source has to be parked before
              // this update can take its place.
              connection.execute(
                  "UPDATE items SET container = ?4, slot = ?5 WHERE character_id = ?1 AND "
                  "container = ?2 AND slot = ?3",
                  character_id, c.to.container, c.to.slot, c.from.container, c.from.slot);
              // When source and target are the same slot, the update above finds nothing and this
              // one puts the parked row back.
              connection.execute(
                  "UPDATE items SET container = ?2, slot = ?3 WHERE character_id = ?1 AND "
                  "container = -1 AND slot = -1",
                  character_id, c.to.container, c.to.slot);
            },
        },
        change);
    transaction.commit();
  });
}

std::optional<SlotContents> item_in_slot(const Db& db, std::uint32_t character_id,
                                         std::uint8_t container, std::uint8_t slot) {
  // The explicit return type lets the body return both nullopt and a SlotContents.
  return db.locked([&](sqlite::Connection& connection) -> std::optional<SlotContents> {
    const auto row = connection.first_row<std::uint16_t, std::uint16_t>(
        "SELECT item_id, count FROM items WHERE character_id = ?1 AND container = ?2 AND slot = ?3",
        character_id, container, slot);
    if (!row) return std::nullopt;
    return SlotContents{std::get<0>(*row), std::get<1>(*row)};
  });
}

}  // namespace hollimar::db
