#include "cli/run.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "base/error.hpp"
#include "cli/logging.hpp"
#include "platform/platform.hpp"

namespace hollimar::cli {

int run(Runtime& runtime, int argc, char** argv) {
  (void)runtime;
  CLI::App app("Hollimar", "hollimar");
  app.set_version_flag("-V,--version", std::string("hollimar ") + VERSION);
  std::optional<std::string> data_dir;
  app.add_option("--data-dir", data_dir)->envname("HOLLIMAR_DATA");
  app.require_subcommand(1);
  auto* serve = app.add_subcommand("serve", "Run a stable until Ctrl+C");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  init_logging(choose_data_dir(data_dir));
  (void)serve;
  error::fail("{} is not available yet", app.get_subcommands().front()->get_name());
}

}  // namespace hollimar::cli
