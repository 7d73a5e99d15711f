// The command-line body: parse, choose the data directory, set up logging, run one
// subcommand. Failures are thrown as error chains; the entry prints them.
#pragma once

#include "base/async/runtime.hpp"

namespace hollimar::cli {

// Runs the body; returns the exit code for help, version and usage errors (0 or 2) and 0
// for a successful subcommand. A failing subcommand throws.
int run(async::Runtime& runtime, int argc, char** argv);

}  // namespace hollimar::cli
