#include "bench/flood_outside.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/db/handle.hpp"

namespace hollimar::bench::flood {

namespace {

std::optional<std::uint64_t> status_kb(int pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

Outside Outside::look(const Settings& s, int pid) {
  const fs::path database = db::database_path(s.data_dir);
  return {status_kb(pid, "VmRSS:"),
          status_kb(pid, "VmHWM:"),
          size_or_0(s.data_dir / "logs" / "server.log"),
          size_or_0(database),
          size_or_0(database.string() + "-wal"),
          udp_drops(s.udp_port)};
}

namespace {

// The fields of the first line of /proc/net/udp or udp6 whose local port is `port`: sl,
// local address, remote address, st, queues, tr, retrnsmt, uid, timeout, inode, ref, pointer,
// drops.
std::vector<std::string> udp_line(std::uint16_t port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      const auto colon = f.size() > 9 ? f[1].rfind(':') : std::string::npos;
      if (colon != std::string::npos && std::stoul(f[1].substr(colon + 1), nullptr, 16) == port) {
        return f;
      }
    }
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> udp_drops(std::uint16_t port) {
  const auto f = udp_line(port);
  if (f.size() < 13) return std::nullopt;
  return std::stoull(f[12]);
}

std::optional<int> pid_of_udp_port(std::uint16_t port) {
  const auto line = udp_line(port);
  if (line.size() < 10) return std::nullopt;
  const std::string& inode = line[9];
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == target) return std::stoi(name);
    }
  }
  return std::nullopt;
}

}  // namespace hollimar::bench::flood
