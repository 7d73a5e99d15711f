// Child processes on Windows. A child is created with CreateProcessW from a command line built
// by the system's quoting rules, or given verbatim (the game client). It inherits exactly its
// three standard handles through a STARTUPINFOEX handle list: every other inheritable handle of
// this process (the sockets Asio makes are inheritable) stays here. Piped streams are named
// pipes whose own end is overlapped, which Asio's pipes need; a child that must not outlive this
// program runs in a job object that kills it when its last handle closes.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/system_rules.hpp"
#include "platform/wide_windows.hpp"

namespace hollimar::platform {

namespace fs = std::filesystem;

namespace {

// What a console program ended by Ctrl+C exits with; the asked-for end here.
constexpr DWORD TERMINATED_EXIT_CODE = 0xC000013A;
constexpr DWORD KILLED_EXIT_CODE = 1;

// The error as the user reads it on Linux where the C library has a number for it.
[[noreturn]] void fail(DWORD code, const std::string& what) {
  if (const int errno_code = file::errno_of_system_error(code); errno_code != 0) {
    throw std::system_error(errno_code, std::generic_category(), what);
  }
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

[[noreturn]] void fail_last(const std::string& what) { fail(::GetLastError(), what); }

struct CloseHandle {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, CloseHandle>;

OwnedHandle own(HANDLE handle) {
  return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// The two ends of one pipe, neither inheritable: the child's end is made so only for its start.
struct PipePair {
  PipeEnd ours{NO_PIPE};
  OwnedHandle theirs;
};

// A named pipe of one instance that only this machine may open: this process's end is
// overlapped (Asio reads and writes it through its completion port), the child's end is a plain
// handle, which is what programs expect of their standard streams.
PipePair make_pipe(bool child_reads) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\hollimar-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++counter) + L"-" +
                            std::to_wstring(::GetTickCount64());
  constexpr DWORD BUFFER_BYTES = 64 * 1024;
  // The first instance only: a pipe of that name made by another process is never joined.
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  HANDLE ours = ::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, BUFFER_BYTES,
      BUFFER_BYTES, 0, nullptr);
  if (ours == INVALID_HANDLE_VALUE) fail_last("creating a pipe");
  PipePair pair{PipeEnd(ours), nullptr};
  const DWORD access = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE;
  pair.theirs = own(::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pair.theirs) fail_last("connecting a pipe");
  return pair;
}

OwnedHandle open_null_device(bool child_reads) {
  OwnedHandle handle = own(::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) fail_last("opening the null device");
  return handle;
}

// A copy of this process's standard handle for the child; nothing when there is none (a
// process without a console) or it cannot be copied.
OwnedHandle copy_standard_handle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return own(copy);
}

// The program to start: looked up on PATH when bare, absolute otherwise, so a change of the
// child's folder cannot change which program runs.
fs::path resolve_program(const fs::path& program) {
  if (!program.has_parent_path()) {
    if (auto found = find_program(program)) return fs::absolute(*found);
    fail(ERROR_FILE_NOT_FOUND, "looking up " + file::utf8(program));
  }
  return fs::absolute(program);
}

// The attribute list that names the handles a child inherits.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      fail_last("preparing a child's handles");
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      fail_last("preparing a child's handles");
    }
  }
  ~InheritedHandles() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends its processes when its last handle closes: when the `Child` goes, or when
// this process ends in any way.
OwnedHandle kill_on_close_job() {
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) fail_last("creating a job for a child");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    fail_last("creating a job for a child");
  }
  return job;
}

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    if (native_ != NO_PIPE) ::CloseHandle(native_);
    native_ = other.release();
  }
  return *this;
}

PipeEnd::~PipeEnd() {
  if (native_ != NO_PIPE) ::CloseHandle(native_);
}

PipeEnd::Native PipeEnd::release() { return std::exchange(native_, NO_PIPE); }

Child Child::spawn(const ProcessOptions& options) {
  const fs::path program = resolve_program(options.program);
  const std::string program_text = file::utf8(program);
  // Replacing, as for paths: the line is mostly paths, and a start is never refused for its text.
  std::wstring command_line = wide::from_utf8_replacing(
      options.command_line ? *options.command_line
                           : windows_command_line(program_text, options.args));

  Child child;
  // The child's ends, closed here once the child has its copies.
  OwnedHandle theirs[3];
  const auto connect = [&](Stdio mode, DWORD which, std::optional<PipeEnd>& ours) -> HANDLE {
    const std::size_t slot = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : 2;
    const bool child_reads = which == STD_INPUT_HANDLE;
    switch (mode) {
      case Stdio::inherit:
        theirs[slot] = copy_standard_handle(which);
        break;
      case Stdio::null:
        theirs[slot] = open_null_device(child_reads);
        break;
      case Stdio::pipe: {
        PipePair pair = make_pipe(child_reads);
        theirs[slot] = std::move(pair.theirs);
        ours.emplace(std::move(pair.ours));
        break;
      }
    }
    return theirs[slot].get();
  };
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = connect(options.stdin_mode, STD_INPUT_HANDLE, child.stdin_);
  startup.StartupInfo.hStdOutput = connect(options.stdout_mode, STD_OUTPUT_HANDLE, child.stdout_);
  startup.StartupInfo.hStdError = connect(options.stderr_mode, STD_ERROR_HANDLE, child.stderr_);

  // Only the standard handles go to the child: a socket or a file that it inherited would stay
  // open for as long as it runs, and a game left running would hold the stable's ports.
  std::vector<HANDLE> inherited;
  for (const OwnedHandle& handle : theirs) {
    if (!handle) continue;
    if (!::SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      fail_last("passing a standard handle to " + program_text);
    }
    inherited.push_back(handle.get());
  }
  const InheritedHandles list(std::move(inherited));
  startup.lpAttributeList = list.list();

  DWORD flags = 0;
  if (list.list() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  // A child with none of this console's streams has nothing to show on it.
  const bool shares_console = options.stdin_mode == Stdio::inherit ||
                              options.stdout_mode == Stdio::inherit ||
                              options.stderr_mode == Stdio::inherit;
  if (!shares_console) flags |= CREATE_NO_WINDOW;
  if (options.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  // Into its job before it runs a single instruction, so nothing it starts escapes the job.
  OwnedHandle job;
  if (options.kill_on_drop) {
    job = kill_on_close_job();
    flags |= CREATE_SUSPENDED;
  }

  // An environment block: each "name=value" ends in a NUL, and one more NUL ends the block.
  std::wstring environment;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) {
      environment += wide::from_utf8_replacing(name) + L"=" + wide::from_utf8_replacing(value);
      environment += L'\0';
    }
    environment += L'\0';
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }

  const std::wstring folder =
      options.working_dir.empty() ? std::wstring() : fs::absolute(options.working_dir).native();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        list.list() != nullptr ? TRUE : FALSE, flags,
                        options.environment ? environment.data() : nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    fail_last("starting " + program_text);
  }
  const OwnedHandle thread(info.hThread);
  child.process_ = info.hProcess;
  child.pid_ = info.dwProcessId;
  child.kill_on_drop_ = options.kill_on_drop;
  if (job) {
    if (!::AssignProcessToJobObject(job.get(), info.hProcess)) {
      const DWORD error = ::GetLastError();
      ::TerminateProcess(info.hProcess, KILLED_EXIT_CODE);
      fail(error, "starting " + program_text);
    }
    child.job_ = job.release();
    ::ResumeThread(info.hThread);
  }
  return child;
}

void Child::drop() {
  // A child that is not waited for and not to be killed keeps running on its own.
  if (process_ != nullptr && !reaped_ && kill_on_drop_) {
    kill();
    ::WaitForSingleObject(process_, INFINITE);
  }
  if (job_ != nullptr) ::CloseHandle(job_);
  if (process_ != nullptr) ::CloseHandle(process_);
  job_ = nullptr;
  process_ = nullptr;
  pid_ = 0;
}

namespace {

ExitStatus exit_status_of(HANDLE process, ProcessId pid) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    fail_last("reading the exit code of process " + std::to_string(pid));
  }
  return {ExitStatus::Kind::exited, static_cast<unsigned>(code)};
}

}  // namespace

ExitStatus Child::wait() {
  if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
    fail_last("waiting for process " + std::to_string(pid_));
  }
  reaped_ = true;
  return exit_status_of(process_, pid_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return std::nullopt;
  const DWORD result = ::WaitForSingleObject(process_, 0);
  if (result == WAIT_TIMEOUT) return std::nullopt;
  if (result != WAIT_OBJECT_0) fail_last("checking process " + std::to_string(pid_));
  reaped_ = true;
  return exit_status_of(process_, pid_);
}

void Child::terminate() {
  // An ended process refuses; there is nothing to do then.
  if (process_ != nullptr && !reaped_) ::TerminateProcess(process_, TERMINATED_EXIT_CODE);
}

void Child::kill() {
  if (process_ != nullptr && !reaped_) ::TerminateProcess(process_, KILLED_EXIT_CODE);
}

namespace {

// The process handle of the child a console interrupt ends first; null when there is none.
std::atomic<HANDLE> interrupt_partner{nullptr};

// Registered last, so called before the handlers of earlier steps: ends the partner and then
// this process as the console's default handler would.
BOOL WINAPI end_at_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (const HANDLE partner = interrupt_partner.load()) {
    ::TerminateProcess(partner, TERMINATED_EXIT_CODE);
  }
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

// A handler registered by a later step is called before this one, unlike a signal handler
// here; the tool still ends with this process through its job.
struct InterruptEndsProcess::Saved {
  OwnedHandle partner;
};

InterruptEndsProcess::InterruptEndsProcess() : saved_(std::make_unique<Saved>()) {
  ::SetConsoleCtrlHandler(&end_at_interrupt, TRUE);
}

InterruptEndsProcess::~InterruptEndsProcess() {
  ::SetConsoleCtrlHandler(&end_at_interrupt, FALSE);
  interrupt_partner = nullptr;
}

void InterruptEndsProcess::end_with(const Child& child) {
  saved_->partner = OwnedHandle(::OpenProcess(PROCESS_TERMINATE, FALSE, child.id()));
  interrupt_partner = saved_->partner.get();
}

std::optional<fs::path> find_program(const fs::path& name) {
  if (name.empty()) return std::nullopt;
  const auto pathext = env("PATHEXT");
  const auto names = windows_program_names(file::utf8(name), pathext);
  const auto is_program = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  if (name.has_parent_path()) {
    for (const std::string& candidate : names) {
      if (is_program(file::path_from_utf8(candidate))) return file::path_from_utf8(candidate);
    }
    return std::nullopt;
  }
  const auto path = env_path("PATH");
  if (!path) return std::nullopt;
  for (const std::string& folder : split_path_list(file::utf8(*path), System::windows)) {
    // A relative entry would name a folder under wherever the program was started.
    if (!is_absolute_path_text(folder, System::windows)) continue;
    for (const std::string& candidate : names) {
      const fs::path full = file::path_from_utf8(folder) / file::path_from_utf8(candidate);
      if (is_program(full)) return full;
    }
  }
  return std::nullopt;
}

bool starts_windows_programs() { return true; }

}  // namespace hollimar::platform
