// The stable seen from outside, as the flood tool measures it: its process's memory, the sizes
// of its log and database, the machine's load, which process holds its game port, and the
// sockets it holds for relays and HTTP connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bench/flood_settings.hpp"

namespace hollimar::bench::flood {

using bench::LogTail;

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

// The log's records of relays that gave way ("relay gave way ..."): those written, and those
// its limit left out, told in its count lines.
struct GaveWayRecords {
  std::size_t written = 0;
  std::uint64_t left_out = 0;
};
GaveWayRecords gave_way_records(const LogTail& log);

// What the stable process holds at one instant: its relay sockets (each relay's UDP socket is
// connected to the engine's game port on loopback) and the established TCP connections to its
// HTTP port, relays and requests together.
struct Sockets {
  std::size_t relays = 0;
  std::size_t http = 0;
};
Sockets stable_sockets(const Settings& s, int pid);

// Samples the stable's sockets every 50 ms on a thread of its own while it lives, so that a
// peak between two of the tool's steps is seen.
class SocketSampler {
 public:
  SocketSampler(const Settings& s, int pid);
  ~SocketSampler();
  SocketSampler(const SocketSampler&) = delete;
  SocketSampler& operator=(const SocketSampler&) = delete;

  struct Peaks {
    Sockets peak;
    Sockets last;  // the latest sample
    std::size_t samples = 0;
    std::size_t over = 0;  // samples with more relay sockets than the stable has places
  };
  // The figures since the last mark (or the start), which then start again.
  Peaks mark();
  // "relay sockets ..." and "connections ..." lines of a report, indented by `indent`.
  static std::string text(const Peaks& p, std::string_view indent);

 private:
  void body(std::stop_token stop);

  const Settings& s_;
  const int pid_;
  std::mutex mutex_;
  Peaks peaks_;
  std::jthread thread_;  // last: it starts once the rest is made
};

}  // namespace hollimar::bench::flood
