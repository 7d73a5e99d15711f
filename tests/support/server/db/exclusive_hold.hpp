// Another connection to a database file holding an exclusive transaction, as another process
// would: every writer of the file fails as busy until it is released.
#pragma once

#include <filesystem>

#include "server/db/sqlite.hpp"

namespace hollimar::db::testing {

class ExclusiveHold {
 public:
  explicit ExclusiveHold(const std::filesystem::path& file)
      : connection_(sqlite::Connection::open(file)) {
    connection_.execute_script("BEGIN EXCLUSIVE");
  }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  ~ExclusiveHold() { release(); }

  void release() { connection_.rollback_quietly(); }

 private:
  sqlite::Connection connection_;
};

}  // namespace hollimar::db::testing
