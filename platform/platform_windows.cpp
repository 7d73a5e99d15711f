// The Windows side of the platform layer: known folders, the environment in UTF-16, the C
// runtime's local time, the console's control events and its echo, and the process's CPUs.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: the shell's headers need its types.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/async/notify.hpp"
#include "platform/console_windows.hpp"
#include "platform/file_lock_native.hpp"
#include "platform/platform.hpp"
#include "platform/wide_windows.hpp"

namespace hollimar::platform {

std::optional<std::filesystem::path> local_app_data() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  // The folder text is the system's to free, also when the call failed.
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(folder, &::CoTaskMemFree);
  if (FAILED(result) || folder == nullptr) return std::nullopt;
  return std::filesystem::path(folder);
}

namespace {

// The variable's UTF-16 value, or nullopt when it is not set.
std::optional<std::wstring> env_wide(const char* name) {
  const std::wstring wide_name = wide::from_utf8(name).value_or(L"");
  if (wide_name.empty()) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    // An empty value and a missing variable both give 0; the error code tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n is the size needed, with the terminator
  }
}

}  // namespace

std::optional<std::string> env(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return wide::to_utf8(*value);
}

std::optional<std::filesystem::path> env_path(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

bool env_is_set(const char* name) { return env_wide(name).has_value(); }

std::optional<std::tm> local_time(std::time_t t) {
  // The C runtime here (msvcrt) converts years 1970 to 3000 and fails outside them.
  std::tm tm{};
  if (::_localtime64_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

// The console's control events. Each watch holds a wake-up; the handler, which Windows runs on
// a thread of its own, wakes every watch alive. It is registered only while a watch is, so
// without one the system's default ends the process as before.
namespace {

struct ConsoleWatches {
  std::mutex mutex;
  std::vector<async::Notify*> watches;
};

ConsoleWatches& console_watches() {
  static ConsoleWatches watches;
  return watches;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (!console::deliver(event)) return FALSE;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Returning would end the process at once. Holding the handler lets the stop run until
    // the program returns from main, or until the system's own time limit ends it.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

namespace console {

bool deliver(unsigned long event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return false;
  }
  auto& all = console_watches();
  std::lock_guard lock(all.mutex);
  for (async::Notify* watch : all.watches) watch->notify_one();
  return !all.watches.empty();
}

}  // namespace console

struct InterruptWatch::Signals {
  explicit Signals(const boost::asio::any_io_executor& executor) : interrupted(executor) {
    auto& all = console_watches();
    std::lock_guard lock(all.mutex);
    if (all.watches.empty() && !::SetConsoleCtrlHandler(&on_console_event, TRUE)) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "watching the console's Ctrl+C");
    }
    all.watches.push_back(&interrupted);
  }
  ~Signals() {
    auto& all = console_watches();
    std::lock_guard lock(all.mutex);
    std::erase(all.watches, &interrupted);
    if (all.watches.empty()) ::SetConsoleCtrlHandler(&on_console_event, FALSE);
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  async::Notify interrupted;
};

InterruptWatch::InterruptWatch(const boost::asio::any_io_executor& executor)
    : signals_(std::make_unique<Signals>(executor)) {}

InterruptWatch::~InterruptWatch() = default;

boost::asio::awaitable<void> InterruptWatch::wait() { co_await signals_->interrupted.notified(); }

void make_owner_only(const std::filesystem::path&) {
  // A file under the user's own profile is private to the user already; Windows has no mode
  // bits to narrow further.
}

void create_owner_only_file(const std::filesystem::path&) {
  // As above: the default ACL of the user's LocalAppData folder is private already.
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

namespace {

[[noreturn]] void throw_last_error(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

namespace file_lock {

namespace {

HANDLE handle_of(std::intptr_t file) { return reinterpret_cast<HANDLE>(file); }

// The lock covers one byte far past the process id: a lock on the text itself would make
// another program's read of the id fail.
OVERLAPPED lock_range() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000;
  return at;
}

// What a name that could not be opened as a plain file stands for, from its attributes.
std::optional<Unfit> unfit_kind(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Unfit::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Unfit::folder;
  return std::nullopt;
}

}  // namespace

// Here the file holds the lock itself, and it is opened without FILE_SHARE_DELETE: Windows then
// refuses to delete, rename or replace it while any stable, running or starting, has it open,
// so its removal cannot let a second stable in.
std::intptr_t open(const std::filesystem::path& path) {
  // No security attributes: the handle is not inherited by children. A reparse point (a
  // symbolic link or a junction) is opened as itself and refused below, never followed; wine 8
  // shows a Unix link as the file it leads to, so only Windows itself refuses one.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A folder (or a link to one) cannot be opened as a file: say which it is.
    if (const DWORD attributes = ::GetFileAttributesW(path.c_str());
        attributes != INVALID_FILE_ATTRIBUTES) {
      if (const auto unfit = unfit_kind(attributes)) refuse(*unfit);
    }
    ::SetLastError(error);
    throw_last_error("opening the lock file");
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(error);
    throw_last_error("looking at the lock file");
  }
  std::optional<Unfit> unfit = unfit_kind(info.dwFileAttributes);
  if (!unfit && ::GetFileType(file) != FILE_TYPE_DISK) unfit = Unfit::special;
  if (!unfit && info.nNumberOfLinks > 1) unfit = Unfit::hard_link;
  if (unfit) {
    ::CloseHandle(file);
    refuse(*unfit);
  }
  return reinterpret_cast<std::intptr_t>(file);
}

void close(std::intptr_t file) { ::CloseHandle(handle_of(file)); }

bool try_lock(std::intptr_t file) {
  OVERLAPPED at = lock_range();
  if (::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
    return true;
  }
  if (::GetLastError() == ERROR_LOCK_VIOLATION) return false;
  throw_last_error("locking the lock file");
}

std::string read_head(std::intptr_t file, const std::filesystem::path&) {
  char buffer[32] = {};
  OVERLAPPED at{};
  DWORD n = 0;
  if (!::ReadFile(handle_of(file), buffer, sizeof buffer, &n, &at)) return {};
  return std::string(buffer, n);
}

void write_whole(std::intptr_t file, const std::filesystem::path&, std::string_view text) {
  const HANDLE h = handle_of(file);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    throw_last_error("emptying the lock file");
  }
  std::size_t done = 0;
  while (done < text.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(done);
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, &at) ||
        n == 0) {
      throw_last_error("writing the lock file");
    }
    done += n;
  }
}

}  // namespace file_lock

namespace {

struct CloseHandle {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, CloseHandle>;

OwnedHandle open_console(const wchar_t* name) {
  HANDLE handle =
      ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("opening the console");
  return OwnedHandle(handle);
}

void write_console(HANDLE out, std::string_view text) {
  const std::wstring wide = wide::from_utf8(text).value_or(std::wstring());
  DWORD written = 0;
  ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// The console's input mode before the prompt, put back on every way out.
class ConsoleModeGuard {
 public:
  explicit ConsoleModeGuard(HANDLE input) : input_(input) {
    if (!::GetConsoleMode(input_, &saved_)) throw_last_error("reading the console's settings");
  }
  ~ConsoleModeGuard() { restore(); }
  ConsoleModeGuard(const ConsoleModeGuard&) = delete;
  ConsoleModeGuard& operator=(const ConsoleModeGuard&) = delete;

  DWORD saved() const { return saved_; }
  void restore() { ::SetConsoleMode(input_, saved_); }

 private:
  HANDLE input_;
  DWORD saved_ = 0;
};

}  // namespace

std::string read_password(std::string_view prompt, const std::filesystem::path& terminal) {
  const OwnedHandle input = open_console(terminal.c_str());
  const OwnedHandle output = open_console(L"CONOUT$");
  ConsoleModeGuard guard(input.get());
  write_console(output.get(), prompt);
  // No echo, and key by key with Ctrl+C as a plain character, so it reaches this loop instead
  // of ending the process with the echo still off.
  const DWORD quiet = guard.saved() & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT |
                                                          ENABLE_PROCESSED_INPUT);
  if (!::SetConsoleMode(input.get(), quiet)) throw_last_error("switching the echo off");

  std::wstring line;
  for (;;) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!::ReadConsoleW(input.get(), &c, 1, &n, nullptr)) {
      throw_last_error("reading from the console");
    }
    if (n == 0 || c == L'\r' || c == L'\n') break;
    if (c == 0x1A && line.empty()) break;  // Ctrl+Z, the console's end of input
    if (c == 0x03) {
      guard.restore();
      write_console(output.get(), "\n");
      // What the console's default Ctrl+C does: end the process with its exit code.
      ::ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    if (c == 0x08 || c == 0x7F) {
      // Erase one character (a surrogate pair whole).
      if (!line.empty() && line.back() >= 0xDC00 && line.back() <= 0xDFFF) line.pop_back();
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
  guard.restore();
  write_console(output.get(), "\n");
  return wide::to_utf8(line).value_or(std::string());
}

std::filesystem::path default_terminal() { return L"CONIN$"; }

unsigned usable_cpu_count() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void ignore_broken_pipes() {
  // Windows has no SIGPIPE: a write to a closed socket is an error value already.
}

void binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The narrow arguments are in the system's code page; the wide ones are the user's text.
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide_args(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  if (!wide_args) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    out.push_back(wide::to_utf8(wide_args.get()[i]).value_or(std::string()));
  }
  return out;
}

}  // namespace hollimar::platform
