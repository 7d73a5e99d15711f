// The tunnel tool's download cut short, on both systems alike: served over plain http by the
// test kit's stand-in, since the Windows tests have no TLS one (the https side of the download
// is tested in cloudflared_install_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "link/cloudflared.hpp"
#include "platform/tunnel_tool.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cloudflared {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HttpStub;
using testsupport::StubAnswer;

// A program of this system by its first bytes, padded to `size`.
std::string program_bytes(std::size_t size) {
  std::string body = platform::THIS_SYSTEM == platform::System::windows ? std::string("MZ")
                                                                        : std::string(
                                                                              "\x7F"
                                                                              "ELF");
  body.resize(size, 'p');
  return body;
}

TEST(CloudflaredDownloadTest, ABodyCutShortPastTheSizeCheckInstallsNothingAndTheNextReplacesIt) {
  const testsupport::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path partial = data / "bin" / "cloudflared.download";
  testsupport::LogCapture logs;
  testsupport::TestRuntime runtime;
  boost::asio::thread_pool pool(2);
  const std::string body = program_bytes(1'000'100);
  const auto from = [](const HttpStub& stub) {
    InstallOptions o;
    o.url = stub.url("/cloudflared");
    o.allow_plain_http = true;
    return o;
  };

  // What arrives would pass the check: only the announced length tells that it is cut.
  ASSERT_TRUE(platform::looks_like_native_program(body.substr(0, 4), 1'000'050));
  HttpStub cut([&](const testsupport::StubRequest&) {
    StubAnswer a = StubAnswer::of(body);
    a.send_only = 1'000'050;
    return a;
  });
  const auto chain = testsupport::failure_chain(
      [&] { (void)runtime.block_on(install(data, pool.get_executor(), from(cut))); });
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_THAT(chain[0], Not(HasSubstr("GitHub")));
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(install_path(data)));
  EXPECT_FALSE(logs.has({"cloudflared downloaded"}));

  // The whole body, then: it replaces the partial file and is put in place.
  HttpStub whole([&](const testsupport::StubRequest&) { return StubAnswer::of(body); });
  EXPECT_EQ(runtime.block_on(install(data, pool.get_executor(), from(whole))), install_path(data));
  EXPECT_EQ(testsupport::read_file(install_path(data)), body);
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace hollimar::cloudflared
