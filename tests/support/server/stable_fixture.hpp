// Test fixture for whole stables: started in process on free loopback ports over a temporary
// data directory, on a runtime with worker threads, and shut down again.
#pragma once

#include <gtest/gtest.h>

#include "server/start.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::server::testing {

inline ServerConfig test_config(const testsupport::TempDir& dir) {
  ServerConfig config;
  config.data_dir = dir.path() / "data";
  config.udp_port = 0;
  config.http_port = 0;
  return config;
}

class StableTest : public ::testing::Test {
 protected:
  explicit StableTest(int threads = 3) : runtime_(threads) {}

  RunningServer start_server(ServerConfig config) {
    return runtime_.block_on(start(std::move(config)));
  }
  RunningServer start_server() { return start_server(test_config(dir_)); }
  void stop_server(RunningServer server) {
    runtime_.block_on(RunningServer::shutdown(std::move(server)));
  }

  testsupport::TempDir dir_;
  testsupport::TestRuntime runtime_;
};

}  // namespace hollimar::server::testing
