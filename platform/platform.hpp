// Operating-system services behind one small interface: folders, environment, local time
// and the console interrupt. This folder is where the program meets its system: outside it, only
// the facilities with a Windows library of their own (HTTP and websockets on WinHTTP, digests
// and random numbers on BCrypt) keep a side a system beside their interface (README, "System
// code"; scripts/check-layers.py holds everything else to it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollimar::platform {

// The per-user application data folder (LocalAppData on Windows; $XDG_DATA_HOME, else
// $HOME/.local/share here), or nullopt when the system does not name one.
std::optional<std::filesystem::path> local_app_data();

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env(const char* name);
// The value of an environment variable that names a file or folder, whatever its bytes.
std::optional<std::filesystem::path> env_path(const char* name);
// True when the variable is set at all (even to text that is not valid UTF-8).
bool env_is_set(const char* name);

// Local calendar time of an instant; nullopt when the system cannot convert it (a year
// beyond its calendar's fields).
std::optional<std::tm> local_time(std::time_t t);
// The instant of local midnight starting the given day (year, month 1-12, day 1-31): where
// midnight occurs twice the earlier instant, where it does not occur nullopt.
std::optional<std::time_t> local_midnight(int year, int month, int day);

// Catches the console interrupt (Ctrl+C; SIGINT or SIGTERM here) from its construction until
// it goes, so an interrupt that comes before the wait starts is kept for it rather than ending
// the process the system's way. Make it before telling the user how to stop.
class InterruptWatch {
 public:
  explicit InterruptWatch(const boost::asio::any_io_executor& executor);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Completes at the first interrupt since construction (at once when one came already).
  boost::asio::awaitable<void> wait();

 private:
  struct Signals;
  std::unique_ptr<Signals> signals_;
};

// Restricts a file to its owner (no-op where the system has no such bits).
void make_owner_only(const std::filesystem::path& path);
// Creates an empty file that only its owner may read and write when nothing is at `path`, so
// what is written to it later is never readable by others; a file already there keeps its mode.
// A failure is left for the caller's own opening of the file to report. Nothing to do on
// Windows, where the files of the user's LocalAppData folder are private to the user already.
void create_owner_only_file(const std::filesystem::path& path);

// This process's id as the system numbers it.
std::uint64_t process_id();

// Who holds a lock that lock_file could not take: the process id its holder wrote (the text
// before the line end; empty when it wrote none).
struct LockHolder {
  std::string process_id;
};

// An exclusive lock on a file, held from lock_file until it goes. The system drops it when the
// process ends, however it ends, so a crash leaves no lock to clear by hand; child processes do
// not inherit it. Removing or replacing the file lets no second taker in: on POSIX the lock is
// taken on the file's folder (so one lock file per folder), and Windows refuses to remove or
// replace the file while anyone has it open.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  friend std::expected<FileLock, LockHolder> lock_file(const std::filesystem::path& path);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the open file: a descriptor here, a handle on Windows; -1 none
};

// Takes the exclusive lock on `path` (created when missing) without waiting, and once it is held
// writes this process's id into the file as decimal text, which others can read while the lock
// is held. Throws std::system_error when the file cannot be opened, locked or written, and
// error::Error naming what stands at `path` when it is a link, a folder, a special file or a
// file with other names: the file is opened without following a link, and nothing is written
// through one.
std::expected<FileLock, LockHolder> lock_file(const std::filesystem::path& path);

// The process's terminal: /dev/tty here, the console's input (CONIN$) on Windows.
std::filesystem::path default_terminal();

// Asks for a password on the terminal (`terminal`, the process's console by default), also
// when standard input and output are redirected: writes `prompt`, reads one line without
// echo, writes a line break. The terminal's settings come back on every way out; Ctrl+C
// restores them and then ends the process as it would have. Throws std::system_error when
// there is no terminal to ask on.
std::string read_password(std::string_view prompt,
                          const std::filesystem::path& terminal = default_terminal());

// The number of CPUs this thread may run on (its affinity mask; the process's on Windows), at
// least 1. A process pinned to one CPU gets 1, whatever the machine has.
unsigned usable_cpu_count();

// Ignores SIGPIPE so a closed socket is an error value, not the end of the process (Windows
// has no such signal).
void ignore_broken_pipes();

// Writes the standard streams byte for byte: Windows' C library would otherwise turn each line
// feed into a carriage return and a line feed. Nothing to do here.
void binary_standard_streams();

// The program's arguments as UTF-8, the program's name first: `argv` as it is here; on Windows
// the console's UTF-16 command line, since `argv` there is in the system's code page.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace hollimar::platform
