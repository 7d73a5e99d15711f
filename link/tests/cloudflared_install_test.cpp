// Finding the tunnel tool on a pinned environment, and downloading it from a local https
// stand-in (never from the network).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "link/cloudflared.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"
#include "tests/support/https_stub.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cloudflared {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::DEADLINE;
using testsupport::HttpsStub;
using testsupport::StubAnswer;
using testsupport::StubRequest;

// A runnable file, with its folders.
void touch(const fs::path& path) { testsupport::write_script(path, "exit 0\n"); }

// The rows together pin the search order: the data directory's bin folder, ProgramFiles(x86),
// ProgramFiles, then the PATH entries from left to right. A row that places several copies shows
// which one wins, and a row that places one copy in an unreachable spot shows that nothing is
// found.
TEST(FindCloudflaredTest, TakesTheFirstRegularFileAmongTheCandidatesInOrder) {
  const testsupport::TempDir dir;
  const fs::path root = dir.path();
  const fs::path data = root / "data";
  const fs::path x86 = root / "pf86";
  const fs::path pf = root / "pf";
  const fs::path first = root / "first";
  const fs::path second = root / "second";
  // Split at the colons this gives an empty entry, `relative`, the first folder, another empty
  // entry and the second folder, so only the first and second folders may supply a tool.
  const std::string path_list = ":relative:" + first.string() + "::" + second.string();

  struct Row {
    const char* name;
    std::vector<fs::path> files;    // regular files made for the row
    std::vector<fs::path> folders;  // folders named like the tool
    // An empty optional stands for a variable that is not set, which differs from one set to an
    // empty text.
    std::optional<std::string> x86_var, pf_var, path_var;
    std::optional<fs::path> expected;
  };
  const fs::path in_data = data / "bin" / "cloudflared";
  const fs::path in_x86 = x86 / "cloudflared" / "cloudflared";
  const fs::path in_pf = pf / "cloudflared" / "cloudflared";
  // In the row with the unset variable a copy does lie in pf86, but no variable names that folder,
  // so the expected result is empty even though ProgramFiles and PATH are set.
  const std::vector<Row> rows{
      {"nothing anywhere", {}, {}, x86.string(), pf.string(), path_list, std::nullopt},
      {"the data directory's copy wins",
       {in_data, in_pf, first / "cloudflared"},
       {},
       x86.string(),
       pf.string(),
       path_list,
       in_data},
      {"a folder named cloudflared is passed over",
       {in_pf},
       {in_data, in_x86},
       x86.string(),
       pf.string(),
       path_list,
       in_pf},
      {"ProgramFiles(x86) before ProgramFiles",
       {in_x86, in_pf},
       {},
       x86.string(),
       pf.string(),
       path_list,
       in_x86},
      {"an unset variable adds nothing",
       {in_x86},
       {},
       std::nullopt,
       pf.string(),
       path_list,
       std::nullopt},
      {"the earlier PATH entry wins",
       {first / "cloudflared", second / "cloudflared"},
       {},
       std::nullopt,
       std::nullopt,
       path_list,
       first / "cloudflared"},
      {"empty and relative PATH entries are skipped",
       {root / "relative" / "cloudflared", second / "cloudflared"},
       {},
       std::nullopt,
       std::nullopt,
       path_list,
       second / "cloudflared"},
      {"without PATH no entry is tried",
       {first / "cloudflared"},
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an empty tree, since a copy left in the data directory by an earlier row
    // would win over everything the next row places.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const fs::path& f : row.files) touch(f);
    // These folders sit at the very paths where the tool is looked for, so a check for mere
    // existence would wrongly accept them.
    for (const fs::path& f : row.folders) fs::create_directories(f);
    // The working folder holds a copy too: a relative entry must not reach it.
    touch(root / "relative" / "cloudflared");
    // The working folder belongs to the whole process. It is saved here and put back at the end of
    // the round, before the next row deletes the root it points to.
    const fs::path before = fs::current_path();
    fs::current_path(root);
    {
      // The inner block ends the guard's life right after the lookup, so the row's PATH covers
      // this one call and not the file work of the next round.
      const testsupport::EnvGuard env{
          {"ProgramFiles(x86)", row.x86_var}, {"ProgramFiles", row.pf_var}, {"PATH", row.path_var}};
      EXPECT_EQ(find_cloudflared(data), row.expected);
    }
    fs::current_path(before);
  }
}

TEST(TunnelToolValuesTest, InstallPathAndDownloadAddress) {
  // This is the same place the search above tries first, so an installed copy is preferred to one
  // in the program folders or on PATH.
  EXPECT_EQ(install_path("/d"), fs::path("/d/bin/cloudflared"));
  EXPECT_EQ(download_url(),
            "https://github.com/cloudflare/cloudflared/releases/latest/download/"
            "cloudflared-linux-amd64");
}

// A Linux program's first bytes, padded to `size`.
std::string linux_program_bytes(std::size_t size) {
  // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one.
  std::string body =
      "\x7F"
      "ELF";
  // The resize keeps the four leading bytes and fills up the rest: 999'999 gives those four and
  // 999'995 times the letter p. A size below four would cut the leading bytes themselves.
  body.resize(size, 'p');
  return body;
}

class InstallTest : public ::testing::Test {
 protected:
  // Nothing in the fixture creates this folder, so each install starts without it and has to make
  // it, along with bin.
  fs::path data() const { return dir_.path() / "data"; }
  // Most tests only check that this file is absent, which would also hold for a misspelled name.
  // The test of the broken-off body expects it to exist and so proves the name right.
  fs::path partial() const { return data() / "bin" / "cloudflared.download"; }

  // The stub's certificate has to be added to the trusted ones, or the TLS connection would fail
  // before any answer is read.
  InstallOptions options(const HttpsStub& stub, std::string_view path) const {
    InstallOptions o;
    o.url = stub.url(path);
    o.extra_trust_pem = stub.trust_pem();
    return o;
  }

  // An install may follow ten redirects, each a TLS connection of its own, and a connection
  // that trusts the test's certificate besides the system's reads the whole system store
  // again: about two seconds each under a sanitizer on a loaded machine.
  fs::path install_with(InstallOptions o) {
    return runtime_.block_on(install(data(), pool_.get_executor(), std::move(o)), 3 * DEADLINE);
  }

  // The texts come outermost first, followed by their causes. Tests compare the length of the list
  // too, so an unexpected extra cause is noticed.
  std::vector<std::string> install_failure(InstallOptions o) {
    return testsupport::failure_chain([&] { (void)install_with(std::move(o)); });
  }

  // Members are destroyed in reverse order: the pool first, which joins its threads, then the
  // runtime, the log capture and the folder. Work left on the pool thus ends while the things it
  // may use still exist, so keep this order.
  testsupport::TempDir dir_;
  testsupport::LogCapture logs_;
  testsupport::TestRuntime runtime_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(InstallTest, ARedirectThenTheProgramInstallsItExecutableWithItsDigestLogged) {
  // This size is accepted while 999'999 bytes with the same leading bytes are refused in the next
  // test, so the two sizes bracket the smallest accepted one. The body is declared before the stub
  // because the handler refers to it.
  const std::string body = linux_program_bytes(1'000'100);
  HttpsStub stub([&](const StubRequest& r) {
    if (r.target == "/latest") return StubAnswer::redirect(302, "/file");
    return StubAnswer::of(body);
  });
  InstallOptions o = options(stub, "/latest");
  // With no interval to wait for, even this short download logs its progress, which the last check
  // relies on.
  o.progress_interval = 0ms;
  const fs::path installed = install_with(o);

  EXPECT_EQ(installed, install_path(data()));
  EXPECT_EQ(testsupport::read_file(installed), body);
  EXPECT_NE(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The execute permission is given to other users as well, not just to the owner.
  EXPECT_NE(fs::status(installed).permissions() & fs::perms::others_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(partial()));

  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The header must be on both requests, so following the redirect may not lose it. The version is
  // spelled out here and has to change together with the one the installer sends.
  for (const StubRequest& r : requests) EXPECT_EQ(r.header("User-Agent"), "Hollimar/0.1.4");

  // The starting record names the address asked for; the closing one below names the address the
  // redirect led to.
  EXPECT_TRUE(logs_.has({"INFO hollimar_link::cloudflared: downloading cloudflared",
                         "url=\"" + stub.url("/latest") + "\""}));
  // The digest is computed here from the served body, so the record is compared with the bytes
  // sent and not with the installer's own figure.
  EXPECT_TRUE(logs_.has({"INFO hollimar_link::cloudflared: cloudflared downloaded",
                         "sha256=\"" + digest::sha256_hex(body) + "\"", "bytes=1000100",
                         "url=\"" + stub.url("/file") + "\""}));
  // How much has arrived at each record depends on how the data is split on the way, so only the
  // total is checked as a number.
  EXPECT_TRUE(logs_.has({"INFO hollimar_link::cloudflared: cloudflared download progress",
                         "received=", "total=1000100"}));
}

TEST_F(InstallTest, AFailedCheckRemovesTheDownloadAndLeavesNoTool) {
  // Each body fails for a different reason and gets the same text: the first has the right leading
  // bytes but is too small, the second is large enough but is a web page.
  for (const std::string& body :
       {linux_program_bytes(999'999), "<!DOCTYPE html><html>" + std::string(3'000'000, 'h')}) {
    // Nine characters are enough to tell the rows apart, the second giving exactly <!DOCTYPE, and
    // they keep megabytes of filler out of a failure message.
    SCOPED_TRACE(body.substr(0, 9));
    HttpsStub stub([&](const StubRequest&) { return StubAnswer::of(body); });
    EXPECT_THAT(install_failure(options(stub, "/file")),
                ElementsAre("the downloaded cloudflared file is not a Linux program"));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(install_path(data())));
    EXPECT_FALSE(logs_.has({"cloudflared downloaded"}));
  }
}

TEST_F(InstallTest, AFailedStatusEndsBeforeAnyFileExists) {
  HttpsStub stub([](const StubRequest&) { return StubAnswer::of("missing", 404); });
  EXPECT_THAT(install_failure(options(stub, "/missing")),
              ElementsAre("HTTP status 404 for " + stub.url("/missing")));
  // The bin folder is made before the answer is judged, but the download file is opened only after
  // a good status, so an error page never reaches the disk.
  EXPECT_TRUE(fs::is_directory(data() / "bin"));
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(install_path(data())));
}

// The stall ends at the low-speed limit, which also counts the TLS handshake: a connection that
// trusts the test's certificate reads the system store again, two seconds or more on a loaded
// machine, so its limit leaves room for that. The cut ends at once, without waiting for a limit:
// given a long one, it ends far before it and says what happened, not that the body was slow.
TEST_F(InstallTest, ABodyThatBreaksOffOrStallsLeavesTheDownloadFile) {
  struct Row {
    const char* name;
    bool hang;
    // For the cut row this value is also the yardstick: with 30 s, the failure must come in under
    // 15 s.
    std::chrono::seconds low_speed_time;
    const char* says;
  };
  for (const Row& row :
       {Row{"cut short", false, 30s, "remaining"}, Row{"stalled", true, 5s, "slow"}}) {
    SCOPED_TRACE(row.name);
    HttpsStub stub([&](const StubRequest&) {
      // The answer announces the full 1'000'100 bytes and sends 200'000, so 800'100 are still due
      // when the connection either closes or, with hang, falls silent.
      StubAnswer a = StubAnswer::of(linux_program_bytes(1'000'100));
      a.send_only = 200'000;
      a.hang = row.hang;
      return a;
    });
    InstallOptions o = options(stub, "/file");
    o.low_speed_time = row.low_speed_time;
    const auto started = std::chrono::steady_clock::now();
    const auto chain = install_failure(o);
    const auto took = std::chrono::steady_clock::now() - started;
    // Once an answer has begun the failure stands alone, without the outer text about not reaching
    // GitHub that the next test expects.
    ASSERT_EQ(chain.size(), 1u) << testing::PrintToString(chain);
    EXPECT_THAT(chain[0], Not(HasSubstr("GitHub")));
    EXPECT_THAT(chain[0], HasSubstr(row.says));
    if (!row.hang) {
      EXPECT_THAT(chain[0], Not(HasSubstr("slow")));
      EXPECT_LT(took, row.low_speed_time / 2);
    }
    EXPECT_TRUE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(install_path(data())));
    // The file stays behind by design, so the test removes it; otherwise the second row's check
    // could pass on the first row's leftover.
    fs::remove(partial());
  }
}

TEST_F(InstallTest, NoAnswerIsCouldNotReachGitHubWithTheCause) {
  // Dropping the three characters of /r/ leaves the number, and each answer points to the next
  // one. /r/0 to /r/10 are requested, which makes eleven, and the redirect to /r/11 is not
  // followed.
  HttpsStub endless([](const StubRequest& r) {
    const int n = std::stoi(r.target.substr(3));
    return StubAnswer::redirect(302, "/r/" + std::to_string(n + 1));
  });
  HttpsStub to_plain([](const StubRequest&) { return StubAnswer{}; });
  // options() trusts this stub's certificate too and the body would pass the checks, so the name
  // in the certificate is the only thing left to fail on.
  HttpsStub other_name(
      [](const StubRequest&) { return StubAnswer::of(linux_program_bytes(1'000'100)); },
      testsupport::make_test_certificate({"elsewhere.test"}));
  struct Row {
    const char* name;
    InstallOptions options;
    const char* cause;
  };
  InstallOptions plain = options(to_plain, "/file");
  // Only the scheme turns the address into a plain one; the port is that of a running stub, whose
  // request list must still be empty at the end.
  plain.url = "http://localhost:" + std::to_string(to_plain.port()) + "/file";
  // The handler reads plain.url by reference at the time of the request, so plain must be complete
  // by then and outlive this stub.
  HttpsStub redirecting([&](const StubRequest&) { return StubAnswer::redirect(302, plain.url); });
  const InstallOptions redirect_to_plain = options(redirecting, "/go");
  // The cause is matched by a piece of text. Leaving off the first letter of `redirect` allows
  // either case, and an empty piece matches everything, so the last row asks only that some cause
  // is given.
  const std::vector<Row> rows{
      {"eleven redirects", options(endless, "/r/0"), "edirect"},
      {"a redirect to http", redirect_to_plain, "http"},
      {"a plain address", plain, "http"},
      {"a certificate for another name", options(other_name, "/file"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto chain = install_failure(row.options);
    ASSERT_EQ(chain.size(), 2u) << testing::PrintToString(chain);
    EXPECT_EQ(chain[0], "could not reach GitHub to download cloudflared");
    EXPECT_THAT(chain[1], HasSubstr(row.cause));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(install_path(data())));
  }
  EXPECT_EQ(endless.requests().size(), 11u);  // the first and ten redirects
  EXPECT_TRUE(to_plain.requests().empty());
}

}  // namespace
}  // namespace hollimar::cloudflared
