#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace hollimar::platform {

std::optional<std::filesystem::path> local_app_data() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::tm> local_time(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<std::time_t> local_midnight(int year, int month, int day) {
  // Ask for midnight with DST first assumed on, then off; the earlier valid result wins.
  std::optional<std::time_t> best;
  for (int dst : {1, 0}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = dst;
    const std::time_t t = mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_year == year - 1900 && back.tm_mon == month - 1 && back.tm_mday == day &&
        back.tm_hour == 0 && back.tm_min == 0 && back.tm_sec == 0) {
      if (!best || t < *best) best = t;
    }
  }
  return best;
}

struct InterruptWatch::Signals {
  explicit Signals(const boost::asio::any_io_executor& executor) : set(executor, SIGINT, SIGTERM) {}
  boost::asio::signal_set set;
};

InterruptWatch::InterruptWatch(const boost::asio::any_io_executor& executor)
    : signals_(std::make_unique<Signals>(executor)) {}

InterruptWatch::~InterruptWatch() = default;

boost::asio::awaitable<void> InterruptWatch::wait() {
  co_await signals_->set.async_wait(boost::asio::use_awaitable);
}

std::string tunnel_tool_file_name() { return "cloudflared"; }

void make_owner_only(const std::filesystem::path& path) {
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace hollimar::platform
#endif
