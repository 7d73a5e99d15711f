#include "cli/logging.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/log_queue.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace hollimar::cli {

namespace fs = std::filesystem;

fs::path default_data_dir() {
  if (auto base = platform::local_app_data()) return *base / "Hollimar";
  return fs::path(".") / "Hollimar";
}

fs::path choose_data_dir(const std::optional<fs::path>& given) {
  if (given) return *given;
  return default_data_dir();
}

namespace {

[[noreturn]] void throw_os_error(int err) { throw std::system_error(err, std::generic_category()); }

struct FileCloser {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Writes the queued lines to standard output, then appends them to the log file, from the log
// queue's thread. A failed write is reported on standard error and the lines dropped for that
// destination only.
class ConsoleAndFile {
 public:
  explicit ConsoleAndFile(File file) : file_(file.release(), FileCloser{}) {}
  void operator()(std::string_view lines) {
    write(stdout, lines, "standard output");
    write(file_.get(), lines, "the log file");
  }

 private:
  static void write(std::FILE* stream, std::string_view lines, const char* where) {
    errno = 0;
    if (std::fwrite(lines.data(), 1, lines.size(), stream) != lines.size() ||
        std::fflush(stream) != 0) {
      const int err = errno;
      std::clearerr(stream);
      std::fprintf(stderr, "a log record could not be written to %s: %s\n", where,
                   err != 0 ? std::strerror(err) : "write failed");
    }
  }
  std::shared_ptr<std::FILE> file_;  // shared: the queue's sink is a copyable function
};

// The destination written by whichever thread logs, one record at a time.
class Direct {
 public:
  explicit Direct(ConsoleAndFile out) : out_(std::move(out)) {}
  void operator()(std::string_view line) {
    std::lock_guard lock(mutex_);
    out_(line);
  }

 private:
  std::mutex mutex_;
  ConsoleAndFile out_;
};

std::atomic<bool> logging_installed{false};
// The installed queue, for `flush_log`; it lives until the process's static objects go.
std::atomic<log::LineQueue*> installed_queue{nullptr};

enum class ReadOutcome { content, missing };

// Reads the whole file. Only a file that does not exist counts as missing; every other
// failure throws.
ReadOutcome read_file(const fs::path& path, std::string& content) {
  File file(file::open(path, "rb"));
  if (!file) {
    const int err = errno;
    // No such file, or a parent that is no folder: either way there is no key yet.
    if (err == ENOENT || err == ENOTDIR) return ReadOutcome::missing;
    try {
      throw_os_error(err);
    } catch (...) {
      error::throw_context(fmt::format("reading {}", file::utf8(path)));
    }
  }
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get()) != 0) {
    const int err = errno;
    try {
      throw_os_error(err != 0 ? err : EIO);
    } catch (...) {
      error::throw_context(fmt::format("reading {}", file::utf8(path)));
    }
  }
  return ReadOutcome::content;
}

// Writes `content` to a new owner-only file beside `path` and renames it over `path`, so a
// crash never leaves half a file behind.
void replace_file(const fs::path& path, std::string_view content) {
  fs::path temp = path;
  temp += fmt::format(".{:08x}.tmp", random::u32());
  std::error_code ignored;
  {
    File file(file::open(temp, "wbx"));
    if (!file) throw_os_error(errno);
    // Before any byte is written, so the key is never readable by others.
    platform::make_owner_only(temp);
    errno = 0;
    const bool written =
        std::fwrite(content.data(), 1, content.size(), file.get()) == content.size() &&
        std::fflush(file.get()) == 0;
    const int err = errno;
    if (!written || std::fclose(file.release()) != 0) {
      fs::remove(temp, ignored);
      throw_os_error(err != 0 ? err : EIO);
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ignored);
    throw std::system_error(ec);
  }
}

}  // namespace

void init_logging(const fs::path& data_dir, bool own_thread) {
  if (logging_installed.load()) {
    throw error::InternalFault("the process-wide logger is already installed");
  }
  const fs::path logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) throw std::system_error(ec);
  File file(file::open(logs / "server.log", "ab"));
  if (!file) throw_os_error(errno);

  log::Filter filter = log::default_filter();
  if (auto text = platform::env("SPDLOG_LEVEL")) {
    if (auto parsed = log::parse_filter(*text)) filter = std::move(*parsed);
  }
  if (logging_installed.exchange(true)) {
    throw error::InternalFault("the process-wide logger is already installed");
  }
  if (!own_thread) {
    auto direct = std::make_shared<Direct>(ConsoleAndFile(std::move(file)));
    log::install(std::move(filter), [direct](std::string_view line) { (*direct)(line); });
    return;
  }
  auto queue = std::make_shared<log::LineQueue>(ConsoleAndFile(std::move(file)));
  installed_queue.store(queue.get());
  log::install(std::move(filter), [queue](std::string_view line) { queue->write(line); });
}

void flush_log() {
  if (log::LineQueue* queue = installed_queue.load()) queue->flush();
}

std::string load_device_key(const fs::path& data_dir) {
  const fs::path path = data_dir / "device.key";
  std::string content;
  if (read_file(path, content) == ReadOutcome::content && text::is_valid_utf8(content)) {
    const std::string_view trimmed = text::trim(content);
    if (trimmed.size() >= 32) return std::string(trimmed);
  }

  static constexpr char HEX[] = "0123456789abcdef";
  std::string key;
  key.reserve(48);
  for (int i = 0; i < 48; ++i) key.push_back(HEX[random::u32() & 0x0F]);

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw std::system_error(ec);
  replace_file(path, key);
  return key;
}

std::string device_name() {
  const auto name = platform::env("COMPUTERNAME");
  return "Hollimar command line on " + (name ? *name : std::string("this PC"));
}

}  // namespace hollimar::cli
