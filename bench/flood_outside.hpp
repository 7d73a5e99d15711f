// The stable seen from outside, as the flood tool measures it: its process's memory, the sizes
// of its log and database, the machine's load, and which process holds its game port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bench/flood_settings.hpp"

namespace hollimar::bench::flood {

// The machine's load average over one and five minutes.
std::string load_average();

// What the flood tool reads of the stable before and after the flood, and in its progress lines.
struct Outside {
  std::optional<std::uint64_t> rss_kb, peak_kb;
  std::uint64_t log = 0, db = 0, wal = 0;
  // Datagrams the system dropped at the game socket, its receive buffer full.
  std::optional<std::uint64_t> drops;

  static Outside look(const Settings& s, int pid);
};

// The process holding a UDP port: the socket's inode from /proc/net/udp(6), then the process
// with that socket among its descriptors (only this user's processes can be read).
std::optional<int> pid_of_udp_port(std::uint16_t port);

// The datagrams the system dropped at the socket bound to a UDP port since it was opened: the
// drops column of its line in /proc/net/udp(6).
std::optional<std::uint64_t> udp_drops(std::uint16_t port);

}  // namespace hollimar::bench::flood
