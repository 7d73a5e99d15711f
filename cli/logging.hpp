// The data directory, the process-wide logging set-up, the device key and the device name.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hollimar::log {
class LimitedKind;
class Limiter;
}  // namespace hollimar::log

namespace hollimar::cli {

// The default data directory: the per-user application data folder joined with "Hollimar",
// else "./Hollimar".
std::filesystem::path default_data_dir();

// The data directory of this run: the given one unchanged (a relative path stays relative to
// the working directory), else the default.
std::filesystem::path choose_data_dir(const std::optional<std::filesystem::path>& given);

// Creates <data>/logs/server.log and installs the process-wide logger: each record goes to
// standard output, then to the file. With `own_thread` a thread of the logger's own writes
// them (base/log_queue.hpp), so no other thread waits on the console or the file; a process
// limited to one CPU gains nothing from it and writes each record where it is logged. The filter is
// SPDLOG_LEVEL when that is a valid filter, else the default one. Throws the system's error when
// the folder or file cannot be made; a second call is an internal fault.
void init_logging(const std::filesystem::path& data_dir, bool own_thread);

// Returns once every record logged before the call has been written; no-op before
// `init_logging`. Console text written after it comes after those records.
void flush_log();

// Writes finished log lines to the console and then to the log file, flushing each. Lines that
// one of them cannot take (a full disk) are dropped there alone and reported by a notice such as
// "a log record could not be written to the log file: No space left on device", written
// through `notice` (standard error in the program). A failing destination fails every record,
// so its notices are limited by `limiter` (base/log_limit.hpp): ten a second, then one line a
// second with the count of the rest.
class LogWriter {
 public:
  using Notice = std::function<void(std::string_view line)>;
  LogWriter(std::FILE* console, std::shared_ptr<std::FILE> file, Notice notice,
            log::Limiter& limiter);
  void operator()(std::string_view lines) const;

 private:
  void write(std::FILE* stream, std::string_view lines, std::string_view where,
             log::LimitedKind& notices) const;

  std::FILE* console_;
  std::shared_ptr<std::FILE> file_;  // shared: the writer is a copyable function
  Notice notice_;
  log::LimitedKind* console_notices_;
  log::LimitedKind* file_notices_;
};

// The device key of <data>/device.key (white space trimmed, at least 32 bytes). A missing
// file or unusable content (not UTF-8, too short) gets a new key of 48 lower-case hexadecimal
// digits, written beside the file and renamed over it, readable by the owner only. Any other
// read failure is thrown, so a passing fault never replaces a key that friends' stables know.
std::string load_device_key(const std::filesystem::path& data_dir);

// "Hollimar command line on " and COMPUTERNAME (when set and valid UTF-8), else "this PC".
std::string device_name();

}  // namespace hollimar::cli
