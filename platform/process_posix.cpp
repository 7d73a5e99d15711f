#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace hollimar::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

ExitStatus status_of(int status) {
  if (WIFSIGNALED(status)) {
    return {ExitStatus::Kind::signaled, static_cast<unsigned>(WTERMSIG(status))};
  }
  return {ExitStatus::Kind::exited, static_cast<unsigned>(WEXITSTATUS(status))};
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to hand to posix_spawn: looked up on PATH when bare, absolute otherwise, so a
// change of the child's folder cannot change which program runs.
fs::path resolve_program(const fs::path& program) {
  if (!program.has_parent_path()) {
    if (auto found = find_program(program)) return fs::absolute(*found);
    fail(ENOENT, "looking up " + program.string());
  }
  return fs::absolute(program);
}

// The two ends of one pipe; both closed on exec, so neither leaks into any child.
struct PipePair {
  PipeEnd read{NO_PIPE};
  PipeEnd write{NO_PIPE};
};

PipePair make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) fail(errno, "creating a pipe");
  return {PipeEnd(fds[0]), PipeEnd(fds[1])};
}

// RAII for the spawn attribute records.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    if (native_ != NO_PIPE) ::close(native_);
    native_ = other.release();
  }
  return *this;
}

PipeEnd::~PipeEnd() {
  if (native_ != NO_PIPE) ::close(native_);
}

PipeEnd::Native PipeEnd::release() { return std::exchange(native_, NO_PIPE); }

Child Child::spawn(const ProcessOptions& options) {
  // A child here reads an argument vector; a command line would have to be split by guesswork.
  if (options.command_line) fail(EINVAL, "a raw command line starts Windows programs only");
  const fs::path program = resolve_program(options.program);

  SpawnSetup setup;
  Child child;
  // The child's ends stay here until the child has its copies, then close with `ours`.
  std::vector<PipeEnd> theirs;
  const auto connect = [&](Stdio mode, int target, std::optional<PipeEnd>& ours) {
    if (mode == Stdio::null) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    if (mode != Stdio::pipe) return;
    PipePair pair = make_pipe();
    const bool child_reads = target == STDIN_FILENO;
    PipeEnd& their_end = child_reads ? pair.read : pair.write;
    posix_spawn_file_actions_adddup2(&setup.actions, their_end.native(), target);
    theirs.push_back(std::move(their_end));
    ours.emplace(std::move(child_reads ? pair.write : pair.read));
  };
  connect(options.stdin_mode, STDIN_FILENO, child.stdin_);
  connect(options.stdout_mode, STDOUT_FILENO, child.stdout_);
  connect(options.stderr_mode, STDERR_FILENO, child.stderr_);
  // Only the standard streams go to the child: a socket or the log file that it inherited
  // would stay open for as long as it runs, and a game left running would hold the ports.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  }

  // The child starts with the default handling of the signals this program catches or
  // ignores, and with nothing blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  argv_texts.push_back(options.program.string());
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_texts.size() + 1);
  for (std::string& arg : argv_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (options.environment) {
    env_texts.reserve(options.environment->size());
    for (const auto& [name, value] : *options.environment) env_texts.push_back(name + "=" + value);
    for (std::string& entry : env_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                               options.environment ? envp.data() : environ);
  if (rc != 0) fail(rc, "starting " + program.string());
  child.pid_ = pid;
  child.kill_on_drop_ = options.kill_on_drop;
  return child;
}

void Child::drop() {
  // A child that is not waited for and not to be killed keeps running on its own.
  if (pid_ > 0 && !reaped_ && kill_on_drop_) {
    kill();
    try {
      (void)wait();
    } catch (const std::system_error&) {
      // Nothing more to do for a child the system no longer reports.
    }
  }
  pid_ = 0;
}

ExitStatus Child::wait() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail(errno, "waiting for process " + std::to_string(pid_));
  reaped_ = true;
  return status_of(status);
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_) return std::nullopt;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) fail(errno, "checking process " + std::to_string(pid_));
  if (r == 0) return std::nullopt;
  reaped_ = true;
  return status_of(status);
}

void Child::terminate() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

namespace {

// The child the interrupt ends first. A signal handler can reach nothing but a global, and only
// a lock-free atomic is safe to read there.
std::atomic<pid_t> interrupt_partner{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr std::array<int, 2> INTERRUPT_SIGNALS{SIGINT, SIGTERM};

// Only async-signal-safe calls: kill, signal and raise. The raised signal waits until the
// handler returns, then ends the process with the system's default action.
extern "C" void end_at_interrupt(int signal) {
  const pid_t partner = interrupt_partner.load();
  if (partner > 0) ::kill(partner, SIGKILL);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

struct InterruptEndsProcess::Saved {
  std::array<struct sigaction, INTERRUPT_SIGNALS.size()> actions{};
};

InterruptEndsProcess::InterruptEndsProcess() : saved_(std::make_unique<Saved>()) {
  struct sigaction ours {};
  ours.sa_handler = end_at_interrupt;
  sigemptyset(&ours.sa_mask);
  for (std::size_t i = 0; i < INTERRUPT_SIGNALS.size(); ++i) {
    ::sigaction(INTERRUPT_SIGNALS[i], &ours, &saved_->actions[i]);
  }
}

InterruptEndsProcess::~InterruptEndsProcess() {
  for (std::size_t i = 0; i < INTERRUPT_SIGNALS.size(); ++i) {
    struct sigaction now {};
    ::sigaction(INTERRUPT_SIGNALS[i], nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == end_at_interrupt) {
      ::sigaction(INTERRUPT_SIGNALS[i], &saved_->actions[i], nullptr);
    }
  }
  interrupt_partner = 0;
}

void InterruptEndsProcess::end_with(const Child& child) { interrupt_partner = child.id(); }

std::optional<fs::path> find_program(const fs::path& name) {
  if (name.empty()) return std::nullopt;
  if (name.has_parent_path()) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  // PATH as the shell reads it; without one, the C library's default.
  const std::string path = env_path("PATH").value_or(fs::path("/bin:/usr/bin")).string();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool starts_windows_programs() { return false; }

}  // namespace hollimar::platform
