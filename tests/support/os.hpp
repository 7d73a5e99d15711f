// The operating-system calls of the test kit behind a few small functions: environment
// variables, a file's identity, a symbolic link, this process's thread count, and what a test
// does to a child beyond platform/process (its start under wine, Ctrl+C, a service manager's
// request to end, a kill that reads the same on both systems). Their two sides are os_posix.cpp
// and os_windows.cpp; everything else in the kit stays portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace hollimar::testsupport::os {

// Sets an environment variable of this process (a value) or removes it (nullopt).
void set_env(const std::string& name, const std::optional<std::string>& value);

// Whether this test runs under wine, whose Windows libraries differ from Windows' own in places.
bool under_wine();

// This process's environment, by name.
std::map<std::string, std::string> environment();

// A number that names the file itself rather than its name (its inode): the same after the file
// is renamed, another for a file written in its place. Throws std::system_error when the file
// cannot be looked at.
std::uint64_t file_identity(const std::filesystem::path& path);

// Makes a symbolic link at `link` that leads to the file `target` (which may be missing): true
// when there is one, false when this system makes none (Windows without developer mode or the
// privilege; wine, whose call makes nothing). Throws std::system_error on other failures.
bool create_file_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// True when the process `pid` has ended: gone, or a zombie that no one has reaped yet (the
// child of a process that ended before it).
bool process_ended(int pid);

// How many threads this process has now, its own threads and the system's alike. Throws
// std::system_error when they cannot be listed.
std::size_t thread_count();

// Starts a child through platform/process. A write to a child that has ended is an error of
// that write, never this program's end (SIGPIPE is ignored here). Under wine, which on a loaded
// machine now and then loses a new process while it sets itself up, a start that fails so is
// tried again, three times in all.
platform::Child start_child(const platform::ProcessOptions& options);

// Ctrl+C to a running child (SIGINT here; on Windows on the child's console). Throws
// std::system_error when it cannot be sent, as for a child that ended meanwhile.
void interrupt(platform::ProcessId pid);

// Asks a running child to end as the system's service manager would (SIGTERM here, Ctrl+Break
// on Windows). False when this system cannot send that request (wine sends no Ctrl+Break);
// throws std::system_error when sending fails, as for a child that ended meanwhile.
bool request_end(platform::ProcessId pid);

// What a child ended by `kill` exits with on Windows, which has no signals: the status a POSIX
// shell reports for SIGKILL, so a test reads a kill the same way on both systems.
inline constexpr unsigned KILLED_EXIT_CODE = 128 + 9;

// Ends a running child at once, as a crash would (SIGKILL here; on Windows with
// KILLED_EXIT_CODE). False when it had ended already.
bool kill(platform::ProcessId pid);

}  // namespace hollimar::testsupport::os
