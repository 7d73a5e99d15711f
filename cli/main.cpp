// Process entry: build the runtime, run the body on the main thread, print the error report.
#include <cstdio>
#include <exception>
#include <string>

#include "base/async/runtime.hpp"
#include "base/log_budget.hpp"
#include "base/log_limit.hpp"
#include "cli/logging.hpp"
#include "cli/run.hpp"
#include "platform/platform.hpp"

namespace {

void write_stderr(const std::string& text) {
  // A closed standard error is ignored: the exit code still tells.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hollimar;
  platform::ignore_broken_pipes();
  platform::binary_standard_streams();

  std::unique_ptr<async::Runtime> runtime;
  try {
    // One worker per CPU the process may use (see base/async/runtime.hpp).
    runtime = std::make_unique<async::Runtime>(platform::usable_cpu_count());
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    return 101;
  }

  int code = 0;
  std::exception_ptr failure;
  try {
    code = cli::run(*runtime, argc, argv);
  } catch (...) {
    failure = std::current_exception();
  }
  runtime.reset();
  // Every count still held is written too: the budgets' (one line a party, or one summing those
  // past ten), then the limited kinds', which nothing holds back at the end. Then the records
  // come before the report and before the exit.
  log::tell_budget_counts();
  log::Limiter::process().close_all();
  cli::flush_log();

  if (failure) {
    const cli::FailedEnd end = cli::failed_end(failure);
    write_stderr(end.report);
    return end.exit_code;
  }
  return code;
}
