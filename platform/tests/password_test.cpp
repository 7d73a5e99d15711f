#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>

#include "platform/platform.hpp"

namespace hollimar::platform {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// A pseudo-terminal the test drives from its master side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    path_ = ::ptsname(master_);
    // Held open so the settings can be read while the reader runs.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
  }
  const std::string& path() const { return path_; }

  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  void type(const std::string& text) { (void)::write(master_, text.data(), text.size()); }

  // What the terminal shows, until `wanted` has arrived or 10 s have passed.
  std::string read_until(const std::string& wanted) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (shown_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buffer[256];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return shown_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string shown_;
};

#endif

TEST(ReadPasswordTest, ReadsWithoutEchoAndRestoresTheTerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo-terminal to type into; a Windows console cannot be driven "
                  "from a test";
#else
  PseudoTerminal terminal;
  ASSERT_TRUE(terminal.echo_on());
  auto password =
      std::async(std::launch::async, [&] { return read_password("Password: ", terminal.path()); });
  ASSERT_NE(terminal.read_until("Password: ").find("Password: "), std::string::npos);
  // The echo is off by the time the prompt shows.
  for (int i = 0; i < 100 && terminal.echo_on(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(terminal.echo_on());
  terminal.type("s3cr\x7ft t\n");
  ASSERT_EQ(password.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(password.get(), "s3ct t");
  EXPECT_TRUE(terminal.echo_on());
  // Nothing typed shows, only the line break after it (the terminal adds its carriage return).
  const std::string shown = terminal.read_until("Password: \r\n");
  EXPECT_EQ(shown, "Password: \r\n");
#endif
}

TEST(ReadPasswordTest, NoTerminalIsAnError) {
#ifdef _WIN32
  const char* const null_device = "NUL";
#else
  const char* const null_device = "/dev/null";
#endif
  EXPECT_THROW(read_password("Password: ", "/nonexistent/tty"), std::system_error);
  EXPECT_THROW(read_password("Password: ", null_device), std::system_error);
}

}  // namespace
}  // namespace hollimar::platform
