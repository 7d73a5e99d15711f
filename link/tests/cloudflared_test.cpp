// Recognising the quick tunnel's address, and running the tunnel with the fake tool
// (tests/fakes/fake_cloudflared.cpp) in each of its modes.
#include "link/cloudflared.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/env_guard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cloudflared {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tcp = asio::ip::tcp;
using testsupport::FakeCloudflaredLog;
using testsupport::read_fake_cloudflared_log;

// The first https address in a line decides, and its token must end with the suffix. In the
// example.com row the second address would fit, but the first one does not, so the line gives
// nothing. Scheme and suffix are compared with case, and the host `api` is refused although it has
// the right ending.
TEST(TunnelUrlInLineTest, FindsOnlyAWholeTokenEndingWithTheServiceSuffix) {
  struct Row {
    std::string line;
    std::optional<std::string> url;
  };
  // A no-break space ends the address just as a blank, a tab or a bar does.
  const std::string nbsp = "\u00A0";
  const std::vector<Row> rows{
      {"INF |  https://a-b-c.trycloudflare.com   |", "https://a-b-c.trycloudflare.com"},
      {"|https://bars.trycloudflare.com|", "https://bars.trycloudflare.com"},
      {"at https://tab.trycloudflare.com\tnext", "https://tab.trycloudflare.com"},
      {"https://nbsp.trycloudflare.com" + nbsp + "|", "https://nbsp.trycloudflare.com"},
      {"https://.trycloudflare.com", "https://.trycloudflare.com"},
      {"no address here", std::nullopt},
      {"https://api.trycloudflare.com", std::nullopt},
      {"see https://api.trycloudflare.com/tunnel", std::nullopt},
      {"HTTPS://upper.trycloudflare.com", std::nullopt},
      {"https://upper.TRYCLOUDFLARE.COM", std::nullopt},
      {"https://comma.trycloudflare.com, then", std::nullopt},
      {"https://stop.trycloudflare.com.", std::nullopt},
      {"https://example.com and https://second.trycloudflare.com", std::nullopt},
      {"http://plain.trycloudflare.com", std::nullopt},
      {"https://evil.trycloudflare.com.example.org", std::nullopt},
      // Only a plain DNS name: the address is printed, logged and goes into the invite.
      {"https://bell\a\x1b[2J.trycloudflare.com", std::nullopt},
      {"https://c1\u009B31m.trycloudflare.com", std::nullopt},
      {"https://user@host.trycloudflare.com", std::nullopt},
      {"https://port:1.trycloudflare.com", std::nullopt},
      {"https://\u00E4.trycloudflare.com", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(tunnel_url_in_line(row.line), row.url);
  }
  // The cutting is also checked alone: it stops before the first blank or bar, and an empty text
  // gives an empty token.
  EXPECT_EQ(url_token("abc def"), "abc");
  EXPECT_EQ(url_token("abc|def"), "abc");
  EXPECT_EQ(url_token(""), "");
}

TEST(LocalUrlTest, WildcardBindsBecomeLoopback) {
  const auto at = [](const char* address) {
    return local_url(tcp::endpoint(asio::ip::make_address(address), 8080));
  };
  EXPECT_EQ(at("127.0.0.1"), "http://127.0.0.1:8080");
  EXPECT_EQ(at("192.168.1.20"), "http://192.168.1.20:8080");
  // An IPv6 address needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(at("::1"), "http://[::1]:8080");
  EXPECT_EQ(at("0.0.0.0"), "http://127.0.0.1:8080");
  EXPECT_EQ(at("::"), "http://[::1]:8080");
}

// Signal 0 sends nothing and only checks that the process exists. ESRCH is the one error that
// proves it gone, as a refused permission would mean it is still there. A pid of zero or less
// would address process groups, hence the first test. An ended child that was not yet waited for
// still counts as existing.
bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

class StartTunnelTest : public ::testing::Test {
 protected:
  // The fake writes its arguments, pid and received signals here, and the tests read them back to
  // see what the tool was really given.
  fs::path fake_log() const { return dir_.path() / "fake.log"; }

  // Starts the fake in `mode` against `http_addr`.
  Tunnel start(const std::string& mode, TunnelOptions options,
               tcp::endpoint http_addr = {asio::ip::address_v4::loopback(), 31417}) {
    // The tool takes over the environment when it is launched, which happens inside block_on, so
    // the guard has to live until the start has returned.
    const testsupport::EnvGuard env{{"FAKE_CLOUDFLARED_MODE", mode},
                                    {"FAKE_CLOUDFLARED_LOG", fake_log().string()}};
    fs::path tool = testsupport::fake_cloudflared_bin();
    return runtime_.block_on(start_tunnel(std::move(tool), http_addr, options));
  }

  std::vector<std::string> start_failure(const std::string& mode, TunnelOptions options) {
    return testsupport::failure_chain([&] { (void)start(mode, options); });
  }

  // The tunnel is handed over by value and moved on into the stop, so a caller cannot use its own
  // one afterwards.
  void stop(Tunnel tunnel) { runtime_.block_on(Tunnel::stop(std::move(tunnel))); }

  // Waits (10 s at most) until a record holds every one of `parts`.
  bool wait_for_log(std::initializer_list<std::string_view> parts) {
    // The condition refers to the caller's list, which is fine only because the wait ends before
    // this function returns.
    return testsupport::eventually([&] { return logs_.has(parts); });
  }

  // A successful start waits out the whole settle time after the address is seen, so a short one
  // keeps the tests quick. The other limits keep their defaults.
  static TunnelOptions quick() {
    TunnelOptions o;
    o.settle = 300ms;
    return o;
  }

  testsupport::TempDir dir_;
  testsupport::LogCapture logs_;
  testsupport::TestRuntime runtime_;
};

TEST_F(StartTunnelTest, TheAddressIsReadFromEitherOutputAndTheToolStopsOnRequest) {
  for (const std::string mode : {"", "stdout", "crlf", "tricky"}) {
    SCOPED_TRACE("mode " + mode);
    // Both logs are emptied for each mode; otherwise the previous run's pid, signals or online
    // record could satisfy the checks of this one.
    fs::remove(fake_log());
    logs_.clear();
    Tunnel tunnel = start(mode, quick());
    // This copy is taken while the tool runs, because its pid is needed after the stop and its
    // number is part of the expected address.
    const FakeCloudflaredLog fake = read_fake_cloudflared_log(fake_log());
    EXPECT_EQ(tunnel.url(),
              "https://loop-" + std::to_string(fake.forwarder) + ".trycloudflare.com");
    EXPECT_THAT(fake.args,
                ElementsAre("tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:31417"));
    EXPECT_TRUE(logs_.has(
        {"INFO hollimar_link::cloudflared: tunnel online", "url=\"" + tunnel.url() + "\""}));
    EXPECT_TRUE(logs_.has({"DEBUG cloudflared: ", "Your quick Tunnel has been created!"}));
    // One mode is enough to show that reading goes on after the address was found.
    if (mode.empty()) {
      // The tool's later lines are still logged after the start.
      EXPECT_TRUE(wait_for_log({"DEBUG cloudflared: ", "Registered tunnel connection"}));
    }
    stop(std::move(tunnel));
    // The log is read again here, since the signal was recorded after the first copy was taken. A
    // single TERM means the tool obeyed the first request.
    EXPECT_THAT(read_fake_cloudflared_log(fake_log()).signals, ElementsAre("TERM"));
    EXPECT_TRUE(process_gone(fake.pid));
  }
  EXPECT_FALSE(logs_.has({"friends can no longer reach"}));
}

// Bytes that are not UTF-8 do not end the reading of a tool that is still starting, an
// address that is no plain name is passed over, and no control character reaches the log.
TEST_F(StartTunnelTest, HostileOutputIsReadLenientlyAndLoggedClean) {
  for (const std::string mode : {"bad-utf8", "hostile"}) {
    SCOPED_TRACE("mode " + mode);
    fs::remove(fake_log());
    logs_.clear();
    Tunnel tunnel = start(mode, quick());
    // Getting an address at all shows that the bad bytes, or the unusable address, did not end the
    // search.
    EXPECT_EQ(tunnel.url(), "https://loop-" +
                                std::to_string(read_fake_cloudflared_log(fake_log()).forwarder) +
                                ".trycloudflare.com");
    // Each byte that is not UTF-8 became U+FFFD.
    EXPECT_TRUE(logs_.has({"DEBUG cloudflared: ", "\xEF\xBF\xBD\xEF\xBF\xBD not text"}));
    stop(std::move(tunnel));
  }
  // The logs were cleared at the start of each round, so from here on they hold the hostile mode's
  // output. Only the control characters are dropped; the harmless rest, such as `]0;owned`, stays
  // readable.
  EXPECT_TRUE(logs_.has({"DEBUG cloudflared: ", "https://evil]0;owned.trycloudflare.com"}));
  EXPECT_TRUE(logs_.has({"DEBUG cloudflared: ", "csi 31m red"}));
  // The last of these is U+009B, a single control character that takes two bytes in UTF-8.
  // Checking just for escape and bell would miss it.
  for (const std::string_view control : {"\x1b", "\x07", "\xc2\x9b"}) {
    EXPECT_FALSE(logs_.has({control})) << testing::PrintToString(control);
  }
}

TEST_F(StartTunnelTest, EachWayOfFailingHasItsText) {
  struct Row {
    std::string mode;
    std::string error;
    std::chrono::milliseconds settle;
    std::chrono::milliseconds ready_timeout;
    std::chrono::milliseconds waiting_log_interval;
  };
  // Only the silent tool runs into the time limit and the waiting note; the others have room
  // to exit on a loaded machine (the settle time is waited in full, the limits are not).
  const std::vector<Row> rows{
      {"exit-after-url", "cloudflared stopped unexpectedly", 3s, 20s, 20s},
      {"exit-no-url", "cloudflared stopped before the tunnel was ready", 300ms, 20s, 20s},
      {"silent", "Cloudflare did not answer in time. Check your internet connection and try again.",
       300ms, 1500ms, 500ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    fs::remove(fake_log());
    logs_.clear();
    // A tool that prints its address and then exits counts as a failed start only if it ends
    // within the settle time. That row therefore gets 3 s in place of the 300 ms set by quick().
    TunnelOptions o = quick();
    o.settle = row.settle;
    o.ready_timeout = row.ready_timeout;
    o.waiting_log_interval = row.waiting_log_interval;
    // A single element means that the text stands alone, with no cause below it.
    EXPECT_THAT(start_failure(row.mode, o), ElementsAre(row.error));
    // The tool never outlives a failed start.
    EXPECT_TRUE(process_gone(read_fake_cloudflared_log(fake_log()).pid));
    // The warning belongs to the one case where an address had been seen; a tool that ends without
    // one is reported by the error alone.
    EXPECT_EQ(
        logs_.count({"WARN hollimar_link::cloudflared: cloudflared exited right after start"}),
        row.mode == "exit-after-url" ? 1u : 0u);
    // For the silent row the note is due every 500 ms and the limit is 1500 ms, so it appears
    // before time runs out. In the other rows it would take 20 s.
    EXPECT_EQ(
        logs_.has({"INFO hollimar_link::cloudflared: waiting for cloudflared's tunnel address",
                   "waited_s="}),
        row.mode == "silent");
    EXPECT_FALSE(logs_.has({"tunnel online"}));
  }
}

TEST_F(StartTunnelTest, AToolThatCannotStartNamesItsPath) {
  const fs::path missing = dir_.path() / "no-such-tool";
  const TunnelOptions options = quick();
  const auto chain = testsupport::failure_chain([&] {
    (void)runtime_.block_on(
        start_tunnel(missing, tcp::endpoint(asio::ip::address_v4::loopback(), 1), options));
  });
  // The outer text names the path and the inner one gives the reason, whose wording is left open
  // here.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "starting " + missing.string());
}

TEST_F(StartTunnelTest, AToolThatStopsByItselfLaterIsReportedOnce) {
  Tunnel tunnel = start("exit-later", quick());
  // The tool's end is noticed in the background, after the start has succeeded, so the record has
  // to be waited for.
  EXPECT_TRUE(
      wait_for_log({"WARN hollimar_link::cloudflared: cloudflared stopped; friends can no "
                    "longer reach this stable"}));
  // Stopping a tunnel whose tool has already ended must still return, and it must not add a second
  // warning, which the count below checks.
  stop(std::move(tunnel));
  EXPECT_EQ(logs_.count({"cloudflared stopped; friends can no longer reach this stable"}), 1u);
  EXPECT_THAT(read_fake_cloudflared_log(fake_log()).signals, IsEmpty());
}

TEST_F(StartTunnelTest, AToolDeafToTheRequestIsEndedAfterTheGraceTime) {
  Tunnel tunnel = start("ignore-term", quick());
  // The pid is read before the stop, as the tunnel is given away there.
  const int pid = read_fake_cloudflared_log(fake_log()).pid;
  const auto before = std::chrono::steady_clock::now();
  stop(std::move(tunnel));
  // Only the lower bound is checked: the tool must get its full 5 s, while a loaded machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5s);
  // The signal that finally ends the tool cannot be caught, so the fake has no chance to record it
  // and TERM stays the only entry.
  EXPECT_THAT(read_fake_cloudflared_log(fake_log()).signals, ElementsAre("TERM"));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(logs_.has({"friends can no longer reach"}));
}

// The tunnel owns its output's reader: a stop joins it, also when a child of the tool keeps the
// output open past the tool's end, and a drop aborts it; neither is taken for the tool
// stopping by itself.
TEST_F(StartTunnelTest, NoReaderOutlivesTheTunnel) {
  struct Row {
    std::string mode;
    bool stopped;  // else dropped
  };
  for (const Row& row :
       {Row{"", true}, Row{"keep-output", true}, Row{"", false}, Row{"keep-output", false}}) {
    SCOPED_TRACE(row.mode + (row.stopped ? " stopped" : " dropped"));
    fs::remove(fake_log());
    // The optional lets the test choose the moment of the drop through reset().
    std::optional<Tunnel> tunnel(start(row.mode, quick()));
    const FakeCloudflaredLog fake = read_fake_cloudflared_log(fake_log());
    EXPECT_EQ(fake.holder != 0, row.mode == "keep-output");
    // The one task is the reader of the tool's output, which must still be running once the start
    // has returned.
    EXPECT_EQ(runtime_.tasks_running(), 1u);
    if (row.stopped) {
      // The optional still holds a moved-from tunnel after this, so the reset below runs in both
      // cases and must be harmless on one that was already stopped.
      stop(std::move(*tunnel));
    }
    tunnel.reset();
    // A drop only aborts the reader and does not wait for it, so the count may reach zero a little
    // later.
    EXPECT_TRUE(testsupport::eventually([&] { return runtime_.tasks_running() == 0; }));
    EXPECT_TRUE(testsupport::eventually([&] { return process_gone(fake.pid); }));
    // The child that holds the output open outlives the tool and has to be ended by the test. The
    // check for zero matters, because kill with pid 0 would signal the test's own process group.
    if (fake.holder != 0) ::kill(fake.holder, SIGKILL);
  }
  // The logs are not cleared between the rows, so these two checks cover all four.
  EXPECT_FALSE(logs_.has({"friends can no longer reach"}));
  EXPECT_FALSE(logs_.has({"reading cloudflared's output failed"}));
}

TEST_F(StartTunnelTest, TheUrlNamesAnIpv6OrWildcardStableByALoopbackAddress) {
  struct Row {
    const char* bind;
    std::string expected;
  };
  for (const Row& row : {Row{"::1", "http://[::1]:4242"}, Row{"0.0.0.0", "http://127.0.0.1:4242"},
                         Row{"::", "http://[::1]:4242"}}) {
    SCOPED_TRACE(row.bind);
    fs::remove(fake_log());
    Tunnel tunnel = start("", quick(), tcp::endpoint(asio::ip::make_address(row.bind), 4242));
    // The address is the value after --url and so the last argument. Nothing listens on the port,
    // as only the text handed to the tool matters.
    EXPECT_EQ(read_fake_cloudflared_log(fake_log()).args.back(), row.expected);
    stop(std::move(tunnel));
  }
}

}  // namespace
}  // namespace hollimar::cloudflared
