#include "tests/support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/files.hpp"

extern char** environ;

namespace hollimar::testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Fills `result` from a wait status.
void take_status(int status, ProgramResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.exit_code = 128 + WTERMSIG(status);
  }
}

}  // namespace

RunOptions clean_environment(RunOptions options) {
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  for (const char* name :
       {"HOLLIMAR_DATA", "HOLLIMAR_DIRECTORY_URL", "HOLLIMAR_DIRECTORY_TOKEN", "SPDLOG_LEVEL",
        "HOLLIMAR_HANDSHAKE_KEY", "HOLLIMAR_CLIENT_RUNNER", "WINDIR", "ProgramFiles",
        "ProgramFiles(x86)", "FAKE_CLOUDFLARED_MODE", "FAKE_CLOUDFLARED_LOG"}) {
    env.emplace_back(name, std::nullopt);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  options.env = std::move(env);
  return options;
}

namespace {

fs::path built_program(const char* variable) {
  const char* bin = std::getenv(variable);
  if (bin == nullptr || *bin == '\0') {
    throw std::runtime_error(std::string(variable) + " is not set; run the tests through ctest");
  }
  return fs::path(bin);
}

}  // namespace

fs::path hollimar_bin() { return built_program("HOLLIMAR_BIN"); }

fs::path fake_client_bin() { return built_program("HOLLIMAR_FAKE_CLIENT"); }

fs::path fake_cloudflared_bin() { return built_program("HOLLIMAR_FAKE_CLOUDFLARED"); }

FakeCloudflaredLog read_fake_cloudflared_log(const fs::path& path) {
  FakeCloudflaredLog log;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "pid") log.pid = std::stoi(value);
    if (key == "arg") log.args.push_back(value);
    if (key == "forwarder") log.forwarder = static_cast<unsigned>(std::stoul(value));
    if (key == "signal") log.signals.push_back(value);
  }
  return log;
}

ProgramResult run_program(const fs::path& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  RunningProgram running(program, args, options);
  return running.wait(options.deadline);
}

ProgramResult run_hollimar(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(hollimar_bin(), args, options);
}

RunningProgram::RunningProgram(const fs::path& program, const std::vector<std::string>& args,
                               const RunOptions& options) {
  // Writing to a program that already ended must be an error here, not the test's end.
  ::signal(SIGPIPE, SIG_IGN);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail_errno("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // The child starts with default signal handling and nothing blocked, whatever the test did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(program.string());
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(options.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::system_error(rc, std::generic_category(), "starting " + program.string());
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  for (int fd : {in_pipe[1], out_fd_, err_fd_}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Standard input is written while output is read, so a large input never blocks against
  // a full output pipe.
  in_fd_ = in_pipe[1];
  stdin_text_ = options.stdin_text;
  if (stdin_text_.empty()) close_fd(in_fd_);
}

RunningProgram::~RunningProgram() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void RunningProgram::reap(bool block) {
  if (exited_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exited_ = true;
    take_status(status, result_);
  }
}

template <typename Until>
bool RunningProgram::pump(Clock::time_point deadline, Until until) {
  while (true) {
    if (until()) return true;
    if (out_fd_ < 0 && err_fd_ < 0) return false;

    std::vector<pollfd> fds;
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (in_fd_ >= 0) fds.push_back({in_fd_, POLLOUT, 0});

    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int n =
        ::poll(fds.data(), fds.size(),
               static_cast<int>(std::max<long long>(1, std::min<long long>(left.count(), 1000))));
    if (n < 0 && errno != EINTR) fail_errno("poll");
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd_) {
        const ssize_t w = ::write(in_fd_, stdin_text_.data() + stdin_written_,
                                  stdin_text_.size() - stdin_written_);
        if (w > 0) stdin_written_ += static_cast<std::size_t>(w);
        // A program that stopped reading gets no more.
        if (w < 0 && errno != EAGAIN && errno != EINTR) stdin_written_ = stdin_text_.size();
        if (stdin_written_ >= stdin_text_.size()) close_fd(in_fd_);
        continue;
      }
      const bool is_out = p.fd == out_fd_;
      std::string& sink = is_out ? result_.out : result_.err;
      char buffer[8192];
      const ssize_t r = ::read(p.fd, buffer, sizeof buffer);
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(is_out ? out_fd_ : err_fd_);
      }
    }
  }
}

bool RunningProgram::wait_for_output(std::string_view text, bool in_err,
                                     std::chrono::milliseconds deadline) {
  const std::string& sink = in_err ? result_.err : result_.out;
  return pump(Clock::now() + deadline, [&] { return sink.find(text) != std::string::npos; });
}

bool RunningProgram::has_exited() {
  reap(false);
  return exited_;
}

void RunningProgram::interrupt() {
  if (!exited_) ::kill(pid_, SIGINT);
}

ProgramResult RunningProgram::wait(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // Output ends when the program (and anything it started) closes its ends of the pipes.
  pump(until, [] { return false; });
  reap(false);
  while (!exited_ && Clock::now() < until) {
    ::usleep(10'000);
    reap(false);
  }
  if (!exited_) {
    result_.timed_out = true;
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  close_fd(in_fd_);
  return result_;
}

}  // namespace hollimar::testsupport
