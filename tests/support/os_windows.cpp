// The test kit's system calls on Windows: the environment in UTF-16, and a child started with
// CreateProcessW on a console of its own (hidden), so Ctrl+C can reach it even though the test
// program, with its output redirected, has none. Pipes are read by threads of their own, since
// Windows' anonymous pipes cannot be waited on.
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/file.hpp"
#include "platform/system_rules.hpp"
#include "platform/wide_windows.hpp"
#include "tests/support/os.hpp"

namespace hollimar::testsupport::os {

namespace {

[[noreturn]] void fail_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  handle = nullptr;
}

// Starting children one at a time: the child's ends of its pipes are inheritable only while it
// is created, so no other child of this process inherits them and keeps them open.
std::mutex& spawn_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Ctrl+C and Ctrl+Break that this process sends reach it too, through the console it borrows:
// this handler, installed once, swallows them.
BOOL WINAPI swallow_console_event(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// How sending a console event went.
enum class Sent { yes, attach_failed, event_refused };

// Sends a console event to every process on the child's console (process group 0: a group of
// its own would ignore Ctrl+C): attaches to it for the call.
Sent send_console_event(DWORD pid, DWORD event) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static const bool installed = ::SetConsoleCtrlHandler(&swallow_console_event, TRUE) != 0;
  (void)installed;
  const bool had_console = ::GetConsoleWindow() != nullptr;
  ::FreeConsole();
  Sent sent = Sent::attach_failed;
  DWORD error = 0;
  if (::AttachConsole(pid)) {
    sent = ::GenerateConsoleCtrlEvent(event, 0) ? Sent::yes : Sent::event_refused;
    error = ::GetLastError();
    ::FreeConsole();
  } else {
    error = ::GetLastError();
  }
  if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
  ::SetLastError(error);
  return sent;
}

}  // namespace

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = wide::from_utf8_replacing(name);
  // The C runtime keeps a copy of its own (read by getenv); the system's block is what
  // GetEnvironmentVariableW and children see. The runtime cannot hold an empty value.
  if (value && !value->empty()) {
    const std::wstring wide_value = wide::from_utf8_replacing(*value);
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    ::_wputenv_s(wide_name.c_str(), L"");
    ::SetEnvironmentVariableW(wide_name.c_str(), value ? L"" : nullptr);
  }
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return vars;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Names may start with '=' (the system's per-drive folders), so the split is after it.
    const auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    vars[wide::to_utf8_replacing(text.substr(0, eq))] =
        wide::to_utf8_replacing(text.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return vars;
}

bool create_file_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // Without the privilege only developer mode lets this flag through; the call's result alone
  // does not tell, as wine's says it made a link it never made.
  constexpr DWORD UNPRIVILEGED = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), UNPRIVILEGED)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_PRIVILEGE_NOT_HELD || error == ERROR_INVALID_PARAMETER) return false;
    fail_last_error("making the link " + link.string());
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::uint64_t file_identity(const std::filesystem::path& path) {
  HANDLE file =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail_last_error("opening " + path.string());
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(file, &info);
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    ::SetLastError(error);
    fail_last_error("looking at " + path.string());
  }
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

bool process_ended(int pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // No such process any more (or none this process may look at).
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

std::size_t thread_count() {
  // The snapshot lists the threads of every process; this one's are counted.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) fail_last_error("listing this process's threads");
  const DWORD self = ::GetCurrentProcessId();
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

struct Child::State {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::optional<Ending> ending;

  // Filled by the reader threads, emptied by exchange.
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  bool out_open = true;
  bool err_open = true;
  std::thread out_reader, err_reader, writer;

  void reap(DWORD wait_ms) {
    if (ending) return;
    if (::WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ending = Ending{.exit_code = static_cast<int>(code), .signaled = false};
  }
};

Child::Child(const ChildSpec& spec) : state_(std::make_unique<State>()) {
  std::wstring command_line = wide::from_utf8_replacing(
      platform::windows_command_line(file::utf8(spec.program), spec.args));
  std::wstring env_block;
  for (const auto& [name, value] : spec.env) {
    env_block += wide::from_utf8_replacing(name) + L"=" + wide::from_utf8_replacing(value);
    env_block += L'\0';
  }
  env_block += L'\0';
  const std::wstring cwd = spec.cwd ? spec.cwd->wstring() : std::wstring();

  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr,
         err_read = nullptr, err_write = nullptr;
  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(spawn_mutex());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0) ||
        !::CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !::CreatePipe(&err_read, &err_write, &inherit, 0)) {
      for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write}) {
        close_handle(*h);
      }
      fail_last_error("pipe");
    }
    // This side's ends stay in this process.
    for (HANDLE h : {in_write, out_read, err_read})
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    // A console of its own, without a window: the child's Ctrl+C goes there (see interrupt).
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
    // Wine on a loaded machine now and then fails a start with ERROR_INTERNAL_ERROR (the new
    // process ended while it set itself up, before it ran any of its code); Windows has no such
    // failure, so the start is tried again only under wine.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      started =
          ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                           env_block.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
      error = ::GetLastError();
      if (started || error != ERROR_INTERNAL_ERROR || !under_wine()) break;
      ::Sleep(200);
    }
    close_handle(in_read);
    close_handle(out_write);
    close_handle(err_write);
    if (!started) {
      close_handle(in_write);
      close_handle(out_read);
      close_handle(err_read);
      ::SetLastError(error);
      fail_last_error("starting " + spec.program.string());
    }
  }
  ::CloseHandle(info.hThread);
  State& s = *state_;
  s.process = info.hProcess;
  s.pid = info.dwProcessId;
  const auto read_pipe = [&s](HANDLE pipe, bool is_out) {
    char buffer[8192];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      std::lock_guard lock(s.mutex);
      (is_out ? s.out : s.err).append(buffer, n);
      s.changed.notify_all();
    }
    ::CloseHandle(pipe);
    std::lock_guard lock(s.mutex);
    (is_out ? s.out_open : s.err_open) = false;
    s.changed.notify_all();
  };
  s.out_reader = std::thread(read_pipe, out_read, true);
  s.err_reader = std::thread(read_pipe, err_read, false);
  s.writer = std::thread(
      [](HANDLE pipe, std::string input) {
        std::size_t written = 0;
        while (written < input.size()) {
          DWORD n = 0;
          const auto piece =
              static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 1 << 16));
          // A program that stopped reading gets no more.
          if (!::WriteFile(pipe, input.data() + written, piece, &n, nullptr)) break;
          written += n;
        }
        ::CloseHandle(pipe);
      },
      in_write, spec.input);
}

Child::~Child() {
  if (!state_->ending && state_->process != nullptr) kill();
  // The readers end when the child and whatever it started close their ends.
  for (std::thread* t : {&state_->writer, &state_->out_reader, &state_->err_reader}) {
    if (t->joinable()) t->join();
  }
  close_handle(state_->process);
}

bool Child::output_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->out_open || state_->err_open || !state_->out.empty() || !state_->err.empty();
}

void Child::exchange(std::chrono::milliseconds limit, std::string& out, std::string& err) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, std::max(limit, std::chrono::milliseconds(1)), [&] {
    return !s.out.empty() || !s.err.empty() || (!s.out_open && !s.err_open);
  });
  out += s.out;
  err += s.err;
  s.out.clear();
  s.err.clear();
}

std::optional<Ending> Child::wait_for(std::chrono::milliseconds limit) {
  state_->reap(static_cast<DWORD>(std::max<long long>(0, limit.count())));
  return state_->ending;
}

std::uint64_t Child::process_id() const { return state_->pid; }

Ending Child::kill() {
  if (!state_->ending) {
    // Ended from outside as SIGKILL ends a POSIX child, and told apart the same way. The call
    // fails for a child that has ended on its own already.
    constexpr int KILLED = 128 + 9;
    const bool killed = ::TerminateProcess(state_->process, KILLED) != 0;
    state_->reap(INFINITE);
    if (killed && state_->ending) *state_->ending = Ending{.exit_code = KILLED, .signaled = true};
  }
  return state_->ending.value_or(Ending{});
}

void Child::interrupt() {
  if (wait_for(std::chrono::milliseconds(0))) return;
  // A child that ended meanwhile has no console left to attach to.
  if (send_console_event(state_->pid, CTRL_C_EVENT) != Sent::yes &&
      !wait_for(std::chrono::milliseconds(0))) {
    fail_last_error("sending Ctrl+C");
  }
}

bool Child::terminate() {
  if (wait_for(std::chrono::milliseconds(0))) return true;
  // The nearest Windows has to a service manager's request: Ctrl+Break on the console. Wine
  // refuses to send it (it sends Ctrl+C only).
  switch (send_console_event(state_->pid, CTRL_BREAK_EVENT)) {
    case Sent::yes:
      return true;
    case Sent::event_refused:
      return false;
    case Sent::attach_failed:
      if (!wait_for(std::chrono::milliseconds(0))) fail_last_error("sending Ctrl+Break");
      return true;
  }
  return true;
}

}  // namespace hollimar::testsupport::os
