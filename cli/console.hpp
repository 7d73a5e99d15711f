// Console output of the subcommand drivers: every printed text goes out in one write, and a
// driver prints through a `Print` so tests can read what it would have shown.
#pragma once

#include <functional>
#include <string_view>

namespace hollimar::cli {

using Print = std::function<void(std::string_view text)>;

// Writes the whole text to standard output at once, after the log records logged before. A failed
// write (a closed pipe) is ignored: the run's result does not depend on whether anyone reads it.
void print_stdout(std::string_view text);
// The same on standard error.
void print_stderr(std::string_view text);

}  // namespace hollimar::cli
