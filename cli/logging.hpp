// The data directory, the process-wide logging set-up, the device key and the device name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hollimar::cli {

// The default data directory: the per-user application data folder joined with "Hollimar",
// else "./Hollimar".
std::filesystem::path default_data_dir();

// The data directory of this run: the given one unchanged, else the default.
std::filesystem::path choose_data_dir(const std::optional<std::string>& given);

// Creates <data>/logs/server.log and installs the logger (console, then file).
void init_logging(const std::filesystem::path& data_dir);

// The device key of <data>/device.key, made and stored when missing or unusable.
std::string load_device_key(const std::filesystem::path& data_dir);

// "Hollimar command line on " and the computer's name, or "this PC".
std::string device_name();

}  // namespace hollimar::cli
