/*
 * Runs built programs for tests and gathers their output and ending in a ProgramResult.
 * run_program creates a RunningProgram, for which child_spec lays the caller's variables over a
 * base environment, and then calls wait. Output arrives only while pump calls exchange on the
 * child, and it adds up in `result_` across calls; wait and kill put the ending there too. The
 * paths of the programs come from environment variables.
 */
#include "tests/support/run_program.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/os.hpp"

namespace hollimar::testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The names are cleared first and the caller's entries follow, since child_spec applies them in
// order and the last one wins: a caller's own SPDLOG_LEVEL survives the clearing.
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

ChildSpec child_spec(const fs::path& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  ChildSpec spec{.program = program,
                 .args = args,
                 .env = os::environment(),
                 .cwd = options.cwd,
                 .input = options.stdin_text};
  for (const auto& [name, value] : options.env) {
    if (value) {
      spec.env[name] = *value;
    } else {
      spec.env.erase(name);
    }
  }
  return spec;
}

}  // namespace

fs::path hollimar_bin() { return built_program("HOLLIMAR_BIN"); }

fs::path fake_client_bin() { return built_program("HOLLIMAR_FAKE_CLIENT"); }

// Returns the fake client's bytes with the time stamp in the PE header replaced by the fixture's;
// the file on disk stays as it is. `at` checks the index, so a file too short for its header
// throws.
std::vector<std::uint8_t> client_stand_in_executable() {
  const std::string bytes = read_file(fake_client_bin());
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  const auto u32_at = [&](std::size_t at) {
    return static_cast<std::uint32_t>(out.at(at) | out.at(at + 1) << 8 | out.at(at + 2) << 16 |
                                      out.at(at + 3) << 24);
  };
  // The PE header's offset sits at 0x3C; its time stamp 8 bytes into the header.
  const std::size_t stamp = u32_at(0x3C) + 8;
  // With 0x80 stored at 0x3C, the stamp takes bytes 0x88 to 0x8B, lowest byte first.
  for (std::size_t i = 0; i < 4; ++i) {
    out.at(stamp + i) = static_cast<std::uint8_t>(fixture::BUILD_3903_TIMESTAMP >> (8 * i));
  }
  return out;
}

// Runs the program once and returns nothing when it exits with 0. Another exit code or an
// exception, such as for an unset HOLLIMAR_FAKE_CLIENT, becomes the end of the returned reason.
std::optional<std::string> client_stand_in_cannot_start() {
  std::string why;
  try {
    RunOptions options;
    options.env = {{"FAKE_CLIENT_REPORT", std::nullopt},
                   {"FAKE_CLIENT_HOLD", std::nullopt},
                   {"FAKE_CLIENT_EXIT", "0"}};
    const ProgramResult r = run_program(fake_client_bin(), {}, options);
    if (r.exit_code == 0) return std::nullopt;
    why = "it exited with " + std::to_string(r.exit_code) + " " + r.err;
  } catch (const std::exception& e) {
    why = e.what();
  }
  return "the game client's stand-in is a 32-bit program, which this system cannot start (wine "
         "needs its 32-bit half and a system that runs 32-bit programs): " +
         why;
}

fs::path fake_cloudflared_bin() { return built_program("HOLLIMAR_FAKE_CLOUDFLARED"); }

FakeCloudflaredLog read_fake_cloudflared_log(const fs::path& path) {
  FakeCloudflaredLog log;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=' only, so `arg=--url=x` gives the value `--url=x`. Repeated arg and
    // signal lines add up in order; for the other known keys the last line counts.
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "pid") log.pid = std::stoi(value);
    if (key == "arg") log.args.push_back(value);
    if (key == "forwarder") log.forwarder = static_cast<unsigned>(std::stoul(value));
    if (key == "signal") log.signals.push_back(value);
    if (key == "holder") log.holder = std::stoi(value);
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
                               const RunOptions& options)
    : child_(child_spec(program, args, options)) {}

void RunningProgram::take(const Ending& ending) {
  result_.exit_code = ending.exit_code;
  result_.signaled = ending.signaled;
}

// True only when `until` holds, which is asked before the pipes and the clock, so output already
// collected counts. False means that both outputs closed or the deadline passed.
template <typename Until>
bool RunningProgram::pump(Clock::time_point deadline, Until until) {
  while (true) {
    if (until()) return true;
    if (!child_.output_open()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    child_.exchange(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)), result_.out,
                    result_.err);
  }
}

bool RunningProgram::wait_for_output(std::string_view text, bool in_err,
                                     std::chrono::milliseconds deadline) {
  // The search covers the output gathered since the start, so text from before this call matches
  // at once.
  const std::string& sink = in_err ? result_.err : result_.out;
  return pump(Clock::now() + deadline, [&] { return sink.find(text) != std::string::npos; });
}

// Looks at the process only and moves no pipe data, so polling this alone does not free a program
// blocked on a full pipe.
bool RunningProgram::has_exited() {
  return child_.wait_for(std::chrono::milliseconds(0)).has_value();
}

void RunningProgram::interrupt() { child_.interrupt(); }

bool RunningProgram::terminate() { return child_.terminate(); }

ProgramResult RunningProgram::kill() {
  // The pipes are not read again here: the result holds the output gathered by earlier calls.
  take(child_.kill());
  return result_;
}

ProgramResult RunningProgram::wait(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // Output ends when the program (and anything it started) closes its ends of the pipes.
  pump(until, [] { return false; });
  // A process started by the program can hold the pipes open until the deadline. Then `left` is
  // zero, but wait_for still looks once, so a program that has exited keeps its real ending and is
  // not marked as timed out.
  const auto left = std::max<Clock::duration>(Clock::duration::zero(), until - Clock::now());
  std::optional<Ending> ending =
      child_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  if (!ending) {
    result_.timed_out = true;
    ending = child_.kill();
  }
  take(*ending);
  return result_;
}

}  // namespace hollimar::testsupport
