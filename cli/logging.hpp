// The data directory, the process-wide logging set-up, the device key and the device name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// The device key of <data>/device.key (white space trimmed, at least 32 bytes). A missing
// file or unusable content (not UTF-8, too short) gets a new key of 48 lower-case hexadecimal
// digits, written beside the file and renamed over it, readable by the owner only. Any other
// read failure is thrown, so a passing fault never replaces a key that friends' stables know.
std::string load_device_key(const std::filesystem::path& data_dir);

// "Hollimar command line on " and COMPUTERNAME (when set and valid UTF-8), else "this PC".
std::string device_name();

}  // namespace hollimar::cli
