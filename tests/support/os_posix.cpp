/*
 * Implements the test kit's system calls for POSIX, with /proc supplying zombie states and thread
 * counts. Most failures become std::system_error, built from errno straight after the failed call.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "tests/support/os.hpp"

extern char** environ;

namespace hollimar::testsupport::os {

namespace {

[[noreturn]] void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty string sets an empty variable; only nullopt removes it.
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives "A" the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return vars;
}

std::uint64_t file_identity(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link yields its target's inode.
  if (::stat(path.c_str(), &st) != 0) fail_errno("stat");
  return st.st_ino;
}

bool create_file_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  // Throws filesystem_error, a system_error, when the link cannot be made, for instance because
  // the name is taken.
  std::filesystem::create_symlink(target, link);
  return true;
}

bool process_ended(int pid) {
  // To kill(), zero and negative ids mean process groups, not one process.
  if (pid <= 0) return false;
  // Signal 0 only probes. A refusal for lack of permission still proves the process exists, so
  // only ESRCH counts as ended.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // "pid (name) S ...": the state follows the last parenthesis, as the name may hold one.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = line.rfind(')');
  // In "42 (sh) Z 1" the parenthesis is at index 6 and the state at 8.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::size_t thread_count() {
  // Linux lists each thread of the process as a folder of its own.
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  // An error also ends the loop, so it is checked here before a partial count could be returned.
  if (ec) throw std::system_error(ec, "listing this process's threads");
  return count;
}

platform::Child start_child(const platform::ProcessOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  return platform::Child::spawn(options);
}

void interrupt(platform::ProcessId pid) {
  if (::kill(pid, SIGINT) != 0) fail_errno("sending SIGINT");
}

bool request_end(platform::ProcessId pid) {
  if (::kill(pid, SIGTERM) != 0) fail_errno("sending SIGTERM");
  // False is never returned here, since a failed send throws.
  return true;
}

// The leading :: selects the system call; plain kill would name this function.
bool kill(platform::ProcessId pid) { return ::kill(pid, SIGKILL) == 0; }

bool under_wine() { return false; }

}  // namespace hollimar::testsupport::os
