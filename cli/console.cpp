/*
 * Flushes the log before each write, so records and printed text keep their call order; empty text
 * returns early and flushes nothing.
 */
#include "cli/console.hpp"

#include <cstdio>

#include "cli/logging.hpp"

namespace hollimar::cli {

void print_stdout(std::string_view text) {
  if (text.empty()) return;
  flush_log();
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void print_stderr(std::string_view text) {
  if (text.empty()) return;
  flush_log();
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace hollimar::cli
