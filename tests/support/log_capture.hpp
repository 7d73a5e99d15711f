// Every log record the process writes while a capture lives, formatted as the program writes
// it, for tests that check what is logged.
#pragma once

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

class LogCapture {
 public:
  // Installs itself as the process's writer with `filter`; the default lets everything in.
  explicit LogCapture(log::Filter filter = everything());
  // Puts the default filter back with a writer that drops everything.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each with its trailing line feed.
  std::vector<std::string> lines() const;
  void clear();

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
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace hollimar::testsupport
