// Collects every log record written while it lives, at every level, for tests that check
// what the catalog and the name tables log.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace hollimar::testlog {

class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    auto lines = lines_;
    log::install(log::Filter{{{std::nullopt, log::Level::trace, false}}},
                 [lines](std::string_view line) {
                   std::lock_guard lock(lines->mutex);
                   lines->all.emplace_back(line);
                 });
  }
  ~LogCapture() {
    log::install(log::default_filter(), [](std::string_view) {});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->all;
  }
  // Lines that contain every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view p) { return line.find(p) != std::string::npos; })) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    return matching(parts).size();
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> all;
  };
  std::shared_ptr<Lines> lines_;
};

}  // namespace hollimar::testlog
