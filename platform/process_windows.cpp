// Child processes are not built for Windows yet: every call that would start or touch a child
// fails with a clear error. The Windows side will create the child with CreateProcessW from
// `raw_command_line` (the game needs its command line verbatim), inherit only the three standard
// handles (a STARTUPINFOEX handle list), use CREATE_NEW_PROCESS_GROUP for `own_process_group` and
// CREATE_NO_WINDOW for piped children, and wait with WaitForSingleObject and GetExitCodeProcess.
#include <windows.h>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace hollimar::platform {

namespace {

[[noreturn]] void not_built() {
  throw error::Error("starting other programs is not supported on Windows yet");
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

Child Child::spawn(const ProcessOptions&) { not_built(); }
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;
void Child::drop() {}
std::optional<PipeEnd> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeEnd> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeEnd> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }
ExitStatus Child::wait() { not_built(); }
std::optional<ExitStatus> Child::try_wait() { not_built(); }
void Child::terminate() { not_built(); }
void Child::kill() { not_built(); }

// The Windows side comes with the child processes: the tool goes into a job object that ends
// it with this process. Until then there is no child to end.
struct InterruptEndsProcess::Saved {};
InterruptEndsProcess::InterruptEndsProcess() = default;
InterruptEndsProcess::~InterruptEndsProcess() = default;
void InterruptEndsProcess::end_with(const Child&) { not_built(); }

std::optional<std::filesystem::path> find_program(const std::filesystem::path&) { not_built(); }

bool starts_windows_programs() { return true; }

}  // namespace hollimar::platform
