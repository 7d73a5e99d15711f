#include "cli/logging.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace hollimar::cli {

namespace fs = std::filesystem;

fs::path default_data_dir() {
  if (auto base = platform::local_app_data()) return *base / "Hollimar";
  return fs::path(".") / "Hollimar";
}

fs::path choose_data_dir(const std::optional<std::string>& given) {
  if (given) return fs::path(*given);
  return default_data_dir();
}

namespace {

void throw_os_error(int err) { throw std::system_error(err, std::generic_category()); }

// Writes every finished line to standard output, then appends it to the log file. A failed
// write is reported once per record on standard error and the record dropped there.
class ConsoleAndFile {
 public:
  explicit ConsoleAndFile(std::FILE* file) : file_(file) {}
  void operator()(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
      notice("standard output", errno);
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
        std::fflush(file_) != 0) {
      notice("the log file", errno);
    }
  }

 private:
  static void notice(const char* where, int err) {
    std::fprintf(stderr, "log record could not be written to %s: %s\n", where,
                 std::strerror(err));
  }
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace

void init_logging(const fs::path& data_dir) {
  const fs::path logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) throw std::system_error(ec);
  std::FILE* file = std::fopen((logs / "server.log").c_str(), "ab");
  if (file == nullptr) throw_os_error(errno);

  log::Filter filter = log::default_filter();
  if (auto text = platform::env("SPDLOG_LEVEL")) {
    if (auto parsed = log::parse_filter(*text)) filter = std::move(*parsed);
  }
  auto writer = std::make_shared<ConsoleAndFile>(file);
  log::install(std::move(filter), [writer](std::string_view line) { (*writer)(line); });
}

std::string load_device_key(const fs::path& data_dir) {
  const fs::path path = data_dir / "device.key";
  std::error_code ec;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) {
        error::throw_context(fmt::format("reading {}", path.string()));
      }
      if (text::is_valid_utf8(content)) {
        const std::string_view trimmed = text::trim(content);
        if (trimmed.size() >= 32) return std::string(trimmed);
      }
    } else if (fs::exists(path, ec) && !ec) {
      // The file is there but cannot be opened: never replace a key friends already know.
      throw error::Error(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
    }
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(48);
  for (int i = 0; i < 48; ++i) key.push_back(kHex[random::u32() & 0x0F]);

  fs::create_directories(data_dir, ec);
  if (ec) throw std::system_error(ec);
  // Write beside the key and rename over it, so a crash never leaves half a key.
  const fs::path temp = data_dir / fmt::format("device.key.{}.tmp", random::u32());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw_os_error(errno);
    platform::make_owner_only(temp);
    out << key;
    out.flush();
    if (!out) {
      const int err = errno;
      fs::remove(temp, ec);
      throw_os_error(err);
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::system_error(ec);
  }
  return key;
}

std::string device_name() {
  const auto name = platform::env("COMPUTERNAME");
  return "Hollimar command line on " + (name ? *name : std::string("this PC"));
}

}  // namespace hollimar::cli
