#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <utility>

namespace hollimar::testsupport {

log::Filter everything() {
  log::Filter all;
  all.directives.push_back({std::nullopt, log::Level::trace, false});
  return all;
}

LogCapture::LogCapture(log::Filter filter) {
  log::install(std::move(filter), [lines = lines_](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->all.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  log::install(log::default_filter(), [](std::string_view) {});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->all;
}

void LogCapture::clear() {
  std::lock_guard lock(lines_->mutex);
  lines_->all.clear();
}

std::vector<std::string> LogCapture::find(std::initializer_list<std::string_view> parts) const {
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    if (std::ranges::all_of(
            parts, [&](std::string_view p) { return line.find(p) != std::string::npos; })) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace hollimar::testsupport
