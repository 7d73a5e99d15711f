/*
 * Captures the process's log for a test and picks it apart. The constructor first resets the
 * limiter and budgets, then installs two writers, one for plain lines and one for offered lines
 * that can be refused. Both append to storage shared with the capture under its mutex, and the
 * readers work on copies of it. Separate helpers tally what the log limiter let through and left
 * out.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log_budget.hpp"
#include "base/log_limit.hpp"

namespace hollimar::testsupport {

log::Filter everything() {
  log::Filter all;
  all.directives.push_back({std::nullopt, log::Level::trace, false});
  return all;
}

// Sorts each line into a count line or a record. For kind "x", the line "x: 12,345 more in the
// last second" adds 1 to counts and 12345 to left_out, and is not looked at as a record even if it
// holds the record's text.
LimitedInLog limited_in_log(std::string_view log, std::string_view kind, std::string_view record) {
  constexpr std::string_view COUNT_END = " more in the last second";
  const std::string count_start = std::string(kind) + ": ";
  LimitedInLog found;
  while (!log.empty()) {
    const auto end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    // A last line without a line feed is still examined, and then the loop ends.
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    if (const auto at = line.find(count_start);
        at != std::string_view::npos && line.ends_with(COUNT_END)) {
      std::string digits(line.substr(at + count_start.size()));
      digits.resize(digits.size() - COUNT_END.size());
      std::erase(digits, ',');
      // A line without a plain number there is no count line and falls through to the record test;
      // stoull would throw on empty text.
      if (!digits.empty() &&
          std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        ++found.counts;
        found.left_out += std::stoull(digits);
        continue;
      }
    }
    if (line.find(record) != std::string_view::npos) ++found.records;
  }
  return found;
}

std::uint64_t windows_met(std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::time_point ended) {
  // The cast drops the fraction: 2.7 seconds become 2, giving 4 windows.
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(ended - started).count()) +
         2;
}

LogCapture::LogCapture(log::Filter filter) {
  // The limited kinds start afresh, so an earlier test's records hold back none of this one's;
  // the counts still held go to the writer before.
  log::Limiter::process().close_all();
  // So do the parties' budgets (base/log_budget.hpp), with the program's rates: an earlier
  // test's sessions spent the guests' budget, or set others.
  log::Budgets::process().reset(log::Budgets::Settings{});
  // The writers hold the shared lines and not this object, so a late call does not touch a
  // destroyed capture.
  log::install(
      std::move(filter),
      [lines = lines_](std::string_view line) {
        std::lock_guard lock(lines->mutex);
        lines->all.emplace_back(line);
      },
      [lines = lines_](std::string_view line, bool) {
        std::lock_guard lock(lines->mutex);
        (lines->refusing ? lines->refused : lines->all).emplace_back(line);
        return !lines->refusing;
      });
}

LogCapture::~LogCapture() {
  log::install(log::default_filter(), [](std::string_view) {});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->all;
}

std::vector<std::string> LogCapture::refused() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->refused;
}

std::string LogCapture::text() const {
  std::string all;
  for (const std::string& line : lines()) all += line;
  return all;
}

void LogCapture::clear() {
  std::lock_guard lock(lines_->mutex);
  // The refused lines are kept.
  lines_->all.clear();
}

// Every part must occur, in any order; an empty list matches every line. Matches can be moved out
// because lines() returned a copy.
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
