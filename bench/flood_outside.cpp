#include "bench/flood_outside.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "server/db/handle.hpp"
#include "server/http/relay_gate.hpp"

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

namespace {

constexpr auto SAMPLE_EVERY = std::chrono::milliseconds(50);

// The lines of /proc/net/TABLE and TABLE6 split into their fields, the headings left out.
template <typename F>
void each_socket(std::string_view table, F&& f) {
  for (const std::string& path :
       {fmt::format("/proc/net/{}", table), fmt::format("/proc/net/{}6", table)}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      fields.clear();
      for (std::string x; words >> x;) fields.push_back(x);
      if (fields.size() > 9) f(fields);
    }
  }
}

// An address and port as the tables write them ("0100007F:A1B8"; IPv6 as four words of
// 8 hex digits, each in the host's byte order): the port, and whether the address is loopback
// (127.x, ::1, or ::ffff:127.x).
std::optional<std::uint16_t> loopback_port(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string address = text.substr(0, colon);
  const auto word = [&](std::size_t i) {
    return static_cast<std::uint32_t>(std::stoul(address.substr(8 * i, 8), nullptr, 16));
  };
  bool loopback = false;
  if (address.size() == 8) {
    loopback = (word(0) & 0xFF) == 127;
  } else if (address.size() == 32 && word(0) == 0 && word(1) == 0) {
    loopback = (word(2) == 0 && word(3) == 0x01000000) ||
               (word(2) == 0xFFFF0000 && (word(3) & 0xFF) == 127);
  }
  if (!loopback) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
}

std::unordered_set<std::string> socket_inodes(int pid) {
  std::unordered_set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (target.starts_with("socket:[") && target.ends_with(']')) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

}  // namespace

GaveWayRecords gave_way_records(const LogTail& log) {
  constexpr std::string_view COUNT = " more in the last second";
  GaveWayRecords found;
  for (const std::string& line : log.find({"relay gave way"})) {
    const auto count_at = line.find(COUNT);
    if (count_at == std::string::npos) {
      ++found.written;
      continue;
    }
    // "...: 1,234 more in the last second"
    const auto number_at = line.rfind(": ", count_at);
    std::uint64_t n = 0;
    for (std::size_t i = number_at == std::string::npos ? count_at : number_at + 2; i < count_at;
         ++i) {
      if (line[i] >= '0' && line[i] <= '9') n = n * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    found.left_out += n;
  }
  return found;
}

Sockets stable_sockets(const Settings& s, int pid) {
  // The tables are read in pieces while other processes' sockets come and go, so a line can be
  // read twice: each socket counts once, by its inode.
  std::unordered_set<std::string> relays;
  std::unordered_set<std::string> http;
  const auto inodes = socket_inodes(pid);
  each_socket("udp", [&](const std::vector<std::string>& f) {
    if (inodes.contains(f[9]) && loopback_port(f[2]) == s.udp_port) relays.insert(f[9]);
  });
  constexpr std::string_view ESTABLISHED = "01";
  each_socket("tcp", [&](const std::vector<std::string>& f) {
    const auto colon = f[1].rfind(':');
    if (f[3] == ESTABLISHED && colon != std::string::npos &&
        std::stoul(f[1].substr(colon + 1), nullptr, 16) == s.http_port) {
      http.insert(f[9]);
    }
  });
  return {relays.size(), http.size()};
}

SocketSampler::SocketSampler(const Settings& s, int pid)
    : s_(s), pid_(pid), thread_([this](std::stop_token stop) { body(stop); }) {}

SocketSampler::~SocketSampler() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SocketSampler::body(std::stop_token stop) {
  const std::size_t places = share::RelayGateLimits{}.places;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    const Sockets now = stable_sockets(s_, pid_);
    {
      std::lock_guard lock(mutex_);
      peaks_.peak.relays = std::max(peaks_.peak.relays, now.relays);
      peaks_.peak.http = std::max(peaks_.peak.http, now.http);
      peaks_.last = now;
      ++peaks_.samples;
      peaks_.over += now.relays > places;
    }
    next += SAMPLE_EVERY;
    std::this_thread::sleep_until(next);
  }
}

SocketSampler::Peaks SocketSampler::mark() {
  std::lock_guard lock(mutex_);
  const Peaks p = peaks_;
  peaks_ = Peaks{};
  peaks_.peak = p.last;
  peaks_.last = p.last;
  return p;
}

std::string SocketSampler::text(const Peaks& p, std::string_view indent) {
  return fmt::format(
      "{0}relay sockets of the stable (sampled every 50 ms): peak {1}, last {2}; above its {3} "
      "places in {4} of {5} samples\n"
      "{0}established connections to its HTTP port: peak {6}, last {7}\n",
      indent, p.peak.relays, p.last.relays, share::RelayGateLimits{}.places, p.over, p.samples,
      p.peak.http, p.last.http);
}

}  // namespace hollimar::bench::flood
