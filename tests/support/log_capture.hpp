// Every log record the process writes while a capture lives, formatted as the program writes
// it, for tests that check what is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace hollimar::testsupport {

// The filter that lets every record of every target through.
log::Filter everything();

// What one limited kind of record (base/log_limit.hpp) left in a log: its records, and the
// lines that count the rest ("<kind>: 12,345 more in the last second").
struct LimitedInLog {
  std::uint64_t records = 0;   // lines holding the record's text that count nothing
  std::uint64_t counts = 0;    // lines that count what was left out
  std::uint64_t left_out = 0;  // the sum of their counts
};
LimitedInLog limited_in_log(std::string_view log, std::string_view kind, std::string_view record);

// The limiter's windows last a second at least: records made from `started` to `ended` met
// this many of them at most (the seconds between, the window open at the start and the one
// open at the end).
std::uint64_t windows_met(std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::time_point ended);
inline std::uint64_t windows_since(std::chrono::steady_clock::time_point started) {
  return windows_met(started, std::chrono::steady_clock::now());
}

class LogCapture {
 public:
  // Installs itself as the process's writer with `filter`; the default lets everything in.
  // Every window of the process's limiter is closed first, so the limited records of the
  // test start afresh.
  explicit LogCapture(log::Filter filter = everything());
  // Puts the default filter back with a writer that drops everything.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each with its trailing line feed.
  std::vector<std::string> lines() const;
  // All of them in one text.
  std::string text() const;
  void clear();
  // While on, the lines that are offered rather than written (a remote party's, a count line;
  // base/log.hpp's Offer) are refused, as a log writer that fell behind refuses them.
  void refuse_offers(bool refuse) { lines_->refusing = refuse; }
  // The lines refused so.
  std::vector<std::string> refused() const;

  // The lines that hold every one of `parts`.
  std::vector<std::string> find(std::initializer_list<std::string_view> parts) const;
  std::vector<std::string> find(std::string_view part) const { return find({part}); }
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    return find(parts).size();
  }
  bool has(std::initializer_list<std::string_view> parts) const { return count(parts) != 0; }

 private:
  // Shared with the installed writer, which another thread may still be running when the
  // capture goes.
  struct Lines {
    mutable std::mutex mutex;
    std::vector<std::string> all;
    std::atomic<bool> refusing{false};
    std::vector<std::string> refused;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace hollimar::testsupport
