#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/os.hpp"

extern char** environ;

namespace hollimar::testsupport::os {

namespace {

[[noreturn]] void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Ending ending_of(int status) {
  Ending ending;
  if (WIFEXITED(status)) {
    ending.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ending.signaled = true;
    ending.exit_code = 128 + WTERMSIG(status);
  }
  return ending;
}

}  // namespace

void set_env(const std::string& name, const std::optional<std::string>& value) {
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
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return vars;
}

std::uint64_t file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail_errno("stat");
  return st.st_ino;
}

bool create_file_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
  return true;
}

bool process_ended(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // "pid (name) S ...": the state follows the last parenthesis, as the name may hold one.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = line.rfind(')');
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
  if (ec) throw std::system_error(ec, "listing this process's threads");
  return count;
}

struct Child::State {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string input;
  std::size_t written = 0;
  std::optional<Ending> ending;

  // Collects the child's status when it has ended (or, blocking, when it ends).
  void reap(bool block) {
    if (ending) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) ending = ending_of(status);
  }
};

Child::Child(const ChildSpec& spec) : state_(std::make_unique<State>()) {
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
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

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
  argv_texts.push_back(spec.program.string());
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts;
  env_texts.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) env_texts.push_back(name + "=" + value);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  const int rc =
      ::posix_spawn(&state_->pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::system_error(rc, std::generic_category(), "starting " + spec.program.string());
  }
  State& s = *state_;
  s.out_fd = out_pipe[0];
  s.err_fd = err_pipe[0];
  s.in_fd = in_pipe[1];
  for (int fd : {s.in_fd, s.out_fd, s.err_fd}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  s.input = spec.input;
  if (s.input.empty()) close_fd(s.in_fd);
}

Child::~Child() {
  if (!state_->ending && state_->pid > 0) kill();
  close_fd(state_->in_fd);
  close_fd(state_->out_fd);
  close_fd(state_->err_fd);
}

bool Child::output_open() const { return state_->out_fd >= 0 || state_->err_fd >= 0; }

void Child::exchange(std::chrono::milliseconds limit, std::string& out, std::string& err) {
  State& s = *state_;
  std::vector<pollfd> fds;
  if (s.out_fd >= 0) fds.push_back({s.out_fd, POLLIN, 0});
  if (s.err_fd >= 0) fds.push_back({s.err_fd, POLLIN, 0});
  if (s.in_fd >= 0) fds.push_back({s.in_fd, POLLOUT, 0});
  if (fds.empty()) return;

  const int n =
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(1, limit.count())));
  if (n < 0 && errno != EINTR) fail_errno("poll");
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    if (p.fd == s.in_fd) {
      const ssize_t w = ::write(s.in_fd, s.input.data() + s.written, s.input.size() - s.written);
      if (w > 0) s.written += static_cast<std::size_t>(w);
      // A program that stopped reading gets no more.
      if (w < 0 && errno != EAGAIN && errno != EINTR) s.written = s.input.size();
      if (s.written >= s.input.size()) close_fd(s.in_fd);
      continue;
    }
    const bool is_out = p.fd == s.out_fd;
    std::string& sink = is_out ? out : err;
    char buffer[8192];
    const ssize_t r = ::read(p.fd, buffer, sizeof buffer);
    if (r > 0) {
      sink.append(buffer, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(is_out ? s.out_fd : s.err_fd);
    }
  }
}

std::optional<Ending> Child::wait_for(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  state_->reap(false);
  while (!state_->ending && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state_->reap(false);
  }
  return state_->ending;
}

std::uint64_t Child::process_id() const { return static_cast<std::uint64_t>(state_->pid); }

Ending Child::kill() {
  if (!state_->ending) {
    ::kill(state_->pid, SIGKILL);
    state_->reap(true);
  }
  return state_->ending.value_or(Ending{});
}

void Child::interrupt() {
  if (!state_->ending) ::kill(state_->pid, SIGINT);
}

bool Child::terminate() {
  if (!state_->ending) ::kill(state_->pid, SIGTERM);
  return true;
}

bool under_wine() { return false; }

}  // namespace hollimar::testsupport::os
