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
#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/log_limit.hpp"
#include "base/log_queue.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"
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

// The notices of one destination; the count of those left out goes where they go.
class NoticeKind final : public log::LimitedKind {
 public:
  NoticeKind(log::Limiter& limiter, std::string what, LogWriter::Notice notice)
      : LimitedKind(limiter), what_(std::move(what)), notice_(std::move(notice)) {}

 private:
  bool report(std::uint64_t left_out, bool) override {
    notice_(log::left_out_text(what_, left_out) + "\n");
    return true;
  }
  std::string what_;
  LogWriter::Notice notice_;
};

constexpr std::string_view NOTICE = "a log record could not be written to ";
constexpr std::string_view CONSOLE = "standard output";
constexpr std::string_view LOG_FILE = "the log file";

void write_stderr(std::string_view line) {
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

// The destination written by whichever thread logs, one record at a time.
class Direct {
 public:
  explicit Direct(LogWriter out) : out_(std::move(out)) {}
  void operator()(std::string_view line) {
    std::lock_guard lock(mutex_);
    out_(line);
  }

 private:
  std::mutex mutex_;
  LogWriter out_;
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

LogWriter::LogWriter(std::FILE* console, std::shared_ptr<std::FILE> file, Notice notice,
                     log::Limiter& limiter)
    : console_(console),
      file_(std::move(file)),
      notice_(std::move(notice)),
      console_notices_(&limiter.add<NoticeKind>(fmt::format("{}{}", NOTICE, CONSOLE), notice_)),
      file_notices_(&limiter.add<NoticeKind>(fmt::format("{}{}", NOTICE, LOG_FILE), notice_)) {}

void LogWriter::operator()(std::string_view lines) const {
  write(console_, lines, CONSOLE, *console_notices_);
  write(file_.get(), lines, LOG_FILE, *file_notices_);
}

void LogWriter::write(std::FILE* stream, std::string_view lines, std::string_view where,
                      log::LimitedKind& notices) const {
  errno = 0;
  if (std::fwrite(lines.data(), 1, lines.size(), stream) != lines.size() ||
      std::fflush(stream) != 0) {
    const int err = errno;
    std::clearerr(stream);
    try {
      if (notices.admit()) {
        notice_(fmt::format("{}{}: {}\n", NOTICE, where,
                            err != 0 ? std::strerror(err) : "write failed"));
      }
    } catch (...) {
      // A notice that cannot be made is lost as the record was; the log's thread goes on.
    }
  }
}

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
  LogWriter writer(stdout, std::shared_ptr<std::FILE>(file.release(), FileCloser{}), write_stderr,
                   log::Limiter::process());
  if (!own_thread) {
    auto direct = std::make_shared<Direct>(std::move(writer));
    log::install(std::move(filter), [direct](std::string_view line) { (*direct)(line); });
    return;
  }
  auto queue = std::make_shared<log::LineQueue>(std::move(writer));
  installed_queue.store(queue.get());
  // A remote party's record and a count line never wait for the writer: the record is left out
  // (and counted) instead, the count told with the next.
  log::install(
      std::move(filter), [queue](std::string_view line) { queue->write(line); },
      [queue](std::string_view line, bool record) { return queue->offer(line, record); });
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
