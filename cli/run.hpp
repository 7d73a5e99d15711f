// The command-line body: parse, choose the data directory, set up logging, run one
// subcommand. Failures are thrown as error chains; the entry prints them.
#pragma once

#include "base/version.hpp"
#include "cli/runtime.hpp"

namespace hollimar::cli {

// The program's version text.
inline constexpr const char* VERSION = PROGRAM_VERSION;

// Runs the body; returns the exit code for help, version and usage errors (0 or 2) and 0
// for a successful subcommand. A failing subcommand throws.
int run(Runtime& runtime, int argc, char** argv);

}  // namespace hollimar::cli
