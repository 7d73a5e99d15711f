// The quick-tunnel tool `cloudflared`: finding a copy on this PC or downloading the latest
// build into the data directory, running it as a quick tunnel to the stable's HTTP listener
// and reading the tunnel's public address from its output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/stop.hpp"
#include "base/async/task_group.hpp"
#include "platform/process.hpp"

namespace hollimar::cloudflared {

// Where the latest build of the tool for this system is downloaded from.
std::string download_url();

// <data>/bin/cloudflared (cloudflared.exe on Windows). Touches no file.
std::filesystem::path install_path(const std::filesystem::path& data_dir);

// The first candidate that is a regular file (links followed): the install path, then
// ProgramFiles(x86) and ProgramFiles each joined with cloudflared/<file name>, then each PATH
// entry joined with the file name. Unset variables add nothing; empty and relative PATH
// entries are skipped, so a copy in the working folder is never picked up. Never fails.
std::optional<std::filesystem::path> find_cloudflared(const std::filesystem::path& data_dir);

struct InstallOptions {
  std::string url = download_url();
  // Tests only: one more trusted certificate (PEM).
  std::string extra_trust_pem;
  // Tests only: plain http is taken too, for a local stand-in where the tests have no TLS one
  // (the Windows build's).
  bool allow_plain_http = false;
  std::chrono::milliseconds connect_timeout{30'000};
  // Slower than `low_speed_limit` bytes a second for `low_speed_time` ends the download.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{60};
  std::chrono::milliseconds total_timeout{15 * 60 * 1000};
  // Progress records at most this often.
  std::chrono::milliseconds progress_interval{5'000};
};

// Downloads the tool to the install path over https only (at most 10 redirects), streaming
// it to bin/cloudflared.download, checking that it is a program of this system, making it
// executable and renaming it into place; logs its SHA-256. Throws: "could not reach GitHub to
// download cloudflared" (caused by the client's error) when no answer came, the status and
// address of a failed answer, the system's error of a file step, the client's error of a body
// that broke off (the .download file stays), or the check's failure (the .download file goes).
boost::asio::awaitable<std::filesystem::path> install(
    std::filesystem::path data_dir, boost::asio::thread_pool::executor_type blocking,
    InstallOptions options);

// The characters of `text` up to, not including, the first white space (any Unicode white
// space) or "|".
std::string url_token(std::string_view text);

// True for a host name of ASCII letters, digits, hyphens and dots only.
bool is_plain_dns_name(std::string_view host);

// The quick tunnel's public address in one output line: the token at the line's first
// "https://", when it ends with ".trycloudflare.com", is not the service's API address and its
// host is a plain DNS name.
std::optional<std::string> tunnel_url_in_line(std::string_view line);

// "http://ADDR" for the tool's --url: a wildcard bind address is no destination, so 0.0.0.0
// becomes 127.0.0.1 and :: becomes [::1].
std::string local_url(const boost::asio::ip::tcp::endpoint& http_addr);

struct TunnelOptions {
  std::chrono::milliseconds ready_timeout{45'000};  // for the first address
  std::chrono::milliseconds settle{2'000};          // then, before the process is checked
  std::chrono::milliseconds waiting_log_interval{10'000};
  std::chrono::milliseconds stop_grace{5'000};  // after SIGTERM, before SIGKILL
  // When set, the tool is handed to it as soon as it runs: an interrupt during the start then
  // ends the tool with this process.
  platform::InterruptEndsProcess* interrupt = nullptr;
};

// A running quick tunnel and the reader of the tool's output. Dropping it ends the tool's
// process and aborts the reader.
class Tunnel {
 public:
  Tunnel(Tunnel&&) noexcept = default;
  // Not assignable: the tunnel it replaced would end without its reader knowing.
  Tunnel& operator=(Tunnel&&) = delete;
  ~Tunnel();

  const std::string& url() const { return url_; }

  // Asks the tool to end (SIGTERM), waits up to the grace time for it, then ends it at once;
  // errors are ignored and nothing is logged. Then waits a short while for the reader to read
  // the last of the output, and aborts it if the output stays open.
  static boost::asio::awaitable<void> stop(Tunnel tunnel);

 private:
  friend boost::asio::awaitable<Tunnel> start_tunnel(std::filesystem::path,
                                                     boost::asio::ip::tcp::endpoint, TunnelOptions);
  Tunnel(platform::Child child, std::string url, async::TaskGroup output, async::StopSource ending,
         std::chrono::milliseconds stop_grace);

  // Dropped from the last up: the reader learns that the end is expected before it is aborted,
  // and both before the child's handle ends the process.
  platform::Child child_;
  std::string url_;
  std::chrono::milliseconds stop_grace_{};
  async::TaskGroup output_;   // the output's reader, whose failure is logged
  async::StopSource ending_;  // tells the reader that a stop or a drop ends the tool
};

// Starts `tool` as a quick tunnel to `http_addr` ("tunnel", "--no-autoupdate", "--url",
// local_url) and waits for its public address. Throws "starting {tool}" (caused by the
// system's error), "no output from cloudflared", "cloudflared stopped before the tunnel was
// ready", "Cloudflare did not answer in time. Check your internet connection and try
// again." or "cloudflared stopped unexpectedly"; the process never outlives a failure.
boost::asio::awaitable<Tunnel> start_tunnel(std::filesystem::path tool,
                                            boost::asio::ip::tcp::endpoint http_addr,
                                            TunnelOptions options);

}  // namespace hollimar::cloudflared
