// The command-line body: parse, choose the data directory, set up logging, run one
// subcommand. Failures are thrown as error chains; the entry prints them.
#pragma once

#include <exception>
#include <string>

#include "base/async/runtime.hpp"

namespace hollimar::cli {

// Runs the body; returns the exit code for help, version and usage errors (0 or 2) and 0
// for a successful subcommand. A failing subcommand throws.
int run(async::Runtime& runtime, int argc, char** argv);

// How the program ends when the body failed: exit code 1 and the error report ("Error: " and
// its causes) for a step that failed, 101 and "internal fault: " for a defect of the program.
struct FailedEnd {
  int exit_code = 1;
  std::string report;  // for standard error, ending in a line feed
};
FailedEnd failed_end(const std::exception_ptr& failure);

}  // namespace hollimar::cli
