// The test kit's system calls on Windows: the environment in UTF-16, files, threads, and what a
// test does to a child beyond platform/process. A child of the kit's runner has a console of
// its own, without a window (platform/process gives one to a child whose streams are all
// pipes), so Ctrl+C and Ctrl+Break reach it through that console even though the test
// program, with its output redirected, has none.
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/wide_windows.hpp"
#include "tests/support/os.hpp"

namespace hollimar::testsupport::os {

namespace {

[[noreturn]] void fail_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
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

platform::Child start_child(const platform::ProcessOptions& options) {
  // Wine on a loaded machine now and then fails a start with ERROR_INTERNAL_ERROR (the new
  // process ended while it set itself up, before it ran any of its code); Windows has no such
  // failure, so the start is tried again only under wine.
  for (int attempt = 1;; ++attempt) {
    try {
      return platform::Child::spawn(options);
    } catch (const std::system_error& e) {
      const bool lost_by_wine =
          e.code() == std::error_code(ERROR_INTERNAL_ERROR, std::system_category()) && under_wine();
      if (!lost_by_wine || attempt == 3) throw;
    }
    ::Sleep(200);
  }
}

void interrupt(platform::ProcessId pid) {
  if (send_console_event(pid, CTRL_C_EVENT) != Sent::yes) fail_last_error("sending Ctrl+C");
}

bool request_end(platform::ProcessId pid) {
  // The nearest Windows has to a service manager's request: Ctrl+Break on the console. Wine
  // refuses to send it (it sends Ctrl+C only).
  switch (send_console_event(pid, CTRL_BREAK_EVENT)) {
    case Sent::yes:
      return true;
    case Sent::event_refused:
      return false;
    case Sent::attach_failed:
      break;
  }
  fail_last_error("sending Ctrl+Break");
}

bool kill(platform::ProcessId pid) {
  // The process stays known by its id while platform::Child holds its handle.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return false;
  // The call fails for a child that has ended on its own already.
  const bool killed = ::TerminateProcess(process, KILLED_EXIT_CODE) != 0;
  ::CloseHandle(process);
  return killed;
}

}  // namespace hollimar::testsupport::os
