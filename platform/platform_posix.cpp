// The POSIX side of the platform layer (the Linux build).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "platform/file_lock_native.hpp"
#include "platform/platform.hpp"

namespace hollimar::platform {

// A variable that is unset, empty or not valid UTF-8 is passed over. With only HOME=/home/a set,
// the result is /home/a/.local/share.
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

// Constructing the set registers both signals at once. Asio queues a signal that arrives while
// nobody waits, which is how wait can complete for an interrupt that came before it.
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

std::filesystem::path default_terminal() { return "/dev/tty"; }

void make_owner_only(const std::filesystem::path& path) {
  ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

void create_owner_only_file(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
  // O_EXCL makes the open fail when anything stands at the path, a link included, so an existing
  // file is left untouched.
  if (fd < 0) return;
  // The umask may have taken bits the owner needs; only the owner's two are wanted.
  (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  ::close(fd);
}

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // A mask wider than cpu_set_t (over 1024 CPUs) or no answer: the machine's count.
  return std::max(1u, std::thread::hardware_concurrency());
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void binary_standard_streams() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

namespace {

// Reads errno at the moment of the call, so no cleanup that could change it may run between the
// failed call and this one.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Carries on after partial writes and interrupted calls, but gives up silently on other errors: a
// prompt that cannot be shown does not stop the password from being read.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Owns the terminal's file and its settings before the prompt; puts them back when it goes.
class TerminalGuard {
 public:
  explicit TerminalGuard(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw_errno("opening the terminal");
    if (::tcgetattr(fd_, &saved_) != 0) {
      // A constructor that throws gets no destructor call, so the descriptor is closed here, with
      // errno saved first.
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "reading the terminal's settings");
    }
  }
  ~TerminalGuard() {
    restore();
    ::close(fd_);
  }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  int fd() const { return fd_; }
  const termios& saved() const { return saved_; }
  // May run more than once: read_password calls it before its final line break and the destructor
  // repeats it. TCSAFLUSH also discards input that was typed but not yet read.
  void restore() { (void)::tcsetattr(fd_, TCSAFLUSH, &saved_); }

 private:
  int fd_ = -1;
  termios saved_{};
};

}  // namespace

namespace file_lock {

namespace {

int fd_of(std::intptr_t lock) { return static_cast<int>(lock); }

std::string name_in_folder(const std::filesystem::path& path) { return path.filename().string(); }

// Opens the lock file inside the locked folder, never through a link at its name, and never
// waiting on a pipe or a device there: -1 with errno when it cannot be opened.
int open_in(std::intptr_t lock, const std::filesystem::path& path, int flags) {
  const std::string name = name_in_folder(path);
  for (;;) {
    const int fd = ::openat(fd_of(lock), name.c_str(),
                            flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Expects the status of the name itself for a link to show up; the status of an opened file never
// reports one. A plain file with a single name has a link count of 1, so 2 or more means that
// writing it would change another name's content.
std::optional<Unfit> unfit_kind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Unfit::link;
  if (S_ISDIR(st.st_mode)) return Unfit::folder;
  if (!S_ISREG(st.st_mode)) return Unfit::special;
  if (st.st_nlink > 1) return Unfit::hard_link;
  return std::nullopt;
}

// Closes the file on each way out of the functions below, including when refuse or throw_errno
// throws. It must be given an open descriptor, so callers test for failure first.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

}  // namespace

std::intptr_t open(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent: "data/x.lock" opens "data", while "x.lock" opens the current
  // folder.
  if (folder.empty()) folder = ".";
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno("opening the lock file's folder");
  return fd;
}

void close(std::intptr_t lock) { ::close(fd_of(lock)); }

// flock ties the lock to this open of the folder, so a second open is refused even within the same
// process, and closing the descriptor releases the lock.
bool try_lock(std::intptr_t lock) {
  for (;;) {
    if (::flock(fd_of(lock), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw_errno("locking the lock file's folder");
  }
}

std::string read_head(std::intptr_t lock, const std::filesystem::path& path) {
  const int fd = open_in(lock, path, O_RDONLY);
  if (fd < 0) return {};
  const Descriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // A 64-bit id has at most 20 digits, so the id and its line end fit; longer content is cut off.
  char buffer[32] = {};
  ssize_t n = -1;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void write_whole(std::intptr_t lock, const std::filesystem::path& path, std::string_view text) {
  // Opened without O_TRUNC on purpose: the file may turn out to be a hard link to something else,
  // and must not be emptied before the check below.
  const int fd = open_in(lock, path, O_RDWR | O_CREAT);
  if (fd < 0) {
    const int error = errno;
    // The name, not what it leads to, says why: a link fails the open as a loop, a folder as
    // one, a socket as no device.
    struct stat st {};
    if (::fstatat(fd_of(lock), name_in_folder(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A hard link is no reason for an open to fail, so in that case the saved error, such as a
      // denied permission, is reported instead.
      if (const auto unfit = unfit_kind(st); unfit && *unfit != Unfit::hard_link) refuse(*unfit);
    }
    errno = error;
    throw_errno("opening the lock file");
  }
  const Descriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("looking at the lock file");
  // Judges the opened file rather than its name, so what is checked is what gets written, even if
  // the name is replaced meanwhile.
  if (const auto unfit = unfit_kind(st)) refuse(*unfit);
  if (::ftruncate(fd, 0) != 0) throw_errno("emptying the lock file");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_errno("writing the lock file");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace file_lock

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

// Prompts, switches the terminal to raw-like input, collects bytes up to a line end and restores
// the settings. The guard covers returns and exceptions; the interrupt branch must restore by hand
// because the signal can end the process without running destructors.
std::string read_password(std::string_view prompt, const std::filesystem::path& terminal) {
  TerminalGuard guard(terminal);
  write_all(guard.fd(), prompt);
  // No echo, and byte by byte with the interrupt keys as plain bytes, so Ctrl+C reaches this
  // loop instead of ending the process with the echo still off.
  termios quiet = guard.saved();
  // Without ICANON the terminal no longer edits the line, so the loop has to handle erasing and
  // Ctrl+D itself.
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON | ISIG));
  // One byte at least and no timer: read waits until a key arrives.
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(guard.fd(), TCSAFLUSH, &quiet) != 0) throw_errno("switching the echo off");

  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(guard.fd(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("reading from the terminal");
    if (n == 0 || c == '\n' || c == '\r') break;
    // Ends the input only at the start of a line; after other characters it is added like an
    // ordinary byte.
    if (c == 0x04 && line.empty()) break;  // Ctrl+D
    // Compared with the saved settings, so keys the user has remapped still work. The quit key is
    // treated as an interrupt too.
    const bool interrupt = c == static_cast<char>(guard.saved().c_cc[VINTR]) ||
                           c == static_cast<char>(guard.saved().c_cc[VQUIT]);
    if (interrupt) {
      guard.restore();
      write_all(guard.fd(), "\n");
      ::signal(SIGINT, SIG_DFL);
      ::raise(SIGINT);
      // Reached only when raise returns, for instance with SIGINT blocked in this thread.
      throw std::system_error(EINTR, std::generic_category(), "interrupted");
    }
    if (c == 0x7f || c == 0x08) {
      // Erase one character (a whole UTF-8 sequence).
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
        line.pop_back();
      }
      // The loop above removes continuation bytes and this removes the lead byte: for "é", stored
      // as C3 A9, A9 goes first and then C3. On an empty line neither does anything.
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  guard.restore();
  write_all(guard.fd(), "\n");
  return line;
}

}  // namespace hollimar::platform
