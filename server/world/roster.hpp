// The list of riders in the world as the stable directory sees them: written by the world,
// copied by the directory heartbeat on another task.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hollimar::world {

struct RosterEntry {
  std::string user_name;
  std::string full_name;  // first name, one space, last name
  std::string horse_name;
  std::uint64_t online_since = 0;  // unix seconds of the login
  bool operator==(const RosterEntry&) const = default;
};

// Shared between the world and server start (reference-counted); the whole list is replaced
// at once, and readers take a copy.
class Roster {
 public:
  void replace(std::vector<RosterEntry> entries);
  std::vector<RosterEntry> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RosterEntry> entries_;
};

}  // namespace hollimar::world
