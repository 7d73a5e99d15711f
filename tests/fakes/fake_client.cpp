// A stand-in for the game client in end-to-end tests, started as the client's runner: its
// first argument is the runtime copy, the rest are the client's own. It writes what it was
// given (arguments, working folder, open descriptors, whether it leads its own process group)
// and the self-test client's outcome against the launcher and game addresses of its command
// line to the file FAKE_CLIENT_REPORT; then it exits with FAKE_CLIENT_EXIT (default 0), after
// waiting (60 s at most) for the file FAKE_CLIENT_HOLD when that is set.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "client/probe.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace hollimar;

// The open descriptors, ascending, without the one that lists them.
std::string open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "unknown";
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::stoi(name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

// "-Key=value" arguments by key.
std::map<std::string, std::string> switches(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (const std::string& arg : args) {
    const auto eq = arg.find('=');
    if (eq != std::string::npos) out[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  return out;
}

std::string run_probe(const std::map<std::string, std::string>& given) {
  try {
    const std::string launcher = given.at("-NetworkLauncherServer");
    const auto colon = launcher.rfind(':');
    const asio::ip::tcp::endpoint launcher_address(
        asio::ip::make_address(launcher.substr(0, colon)),
        static_cast<std::uint16_t>(std::stoi(launcher.substr(colon + 1))));
    const asio::ip::udp::endpoint game_address(
        asio::ip::make_address(given.at("-NetworkServer")),
        static_cast<std::uint16_t>(std::stoi(given.at("-NetworkServerPort"))));
    asio::io_context io;
    probe::ProbeOptions options;
    auto report =
        asio::co_spawn(io,
                       probe::run_probe(std::chrono::seconds(20), launcher_address, game_address,
                                        given.at("-NetworkLauncherHash"), std::move(options)),
                       asio::use_future);
    io.run();
    return "login " + std::to_string(report.get().login_code);
  } catch (...) {
    return "error: " + error::chain_text();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First, before anything here opens a descriptor of its own.
  const std::string descriptors = open_descriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);

  std::string report;
  for (const std::string& arg : args) report += "arg=" + arg + "\n";
  report += "cwd=" + fs::current_path().string() + "\n";
  report += "fds=" + descriptors + "\n";
  report += std::string("own_group=") + (::getpgrp() == ::getpid() ? "yes" : "no") + "\n";
  report += "probe=" + run_probe(switches(args)) + "\n";

  if (const char* path = std::getenv("FAKE_CLIENT_REPORT")) {
    // Whole or not at all: a test polling for the file never reads half of it.
    const std::string temporary = std::string(path) + ".part";
    std::ofstream(temporary, std::ios::binary) << report;
    fs::rename(temporary, path);
  }
  if (const char* hold = std::getenv("FAKE_CLIENT_HOLD")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(hold) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const char* code = std::getenv("FAKE_CLIENT_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
