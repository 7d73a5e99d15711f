// Sets environment variables for one test and restores the earlier values afterwards; the same
// for the time zone (TZ), telling the C library each time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/os.hpp"

namespace hollimar::testsupport {

class EnvGuard {
 public:
  EnvGuard() = default;
  // A value sets the variable, nullopt removes it.
  EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) set(name, value);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) os::set_env(it->first, it->second);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    os::set_env(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets TZ for one test and puts the former value back, each time telling the C library.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) : env_{{"TZ", zone}} { ::tzset(); }

 private:
  // Declared first so it goes last, once the former TZ is back.
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;
  EnvGuard env_;
};

}  // namespace hollimar::testsupport
