// Finding the quick-tunnel tool on this PC and downloading it into the data directory.
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "base/async/on_pool.hpp"
#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "link/cloudflared.hpp"
#include "link/http_client.hpp"
#include "platform/file.hpp"
#include "platform/tunnel_tool.hpp"

namespace hollimar::cloudflared {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target& target() {
  static const log::Target t("hollimar_link::cloudflared");
  return t;
}

// The path becomes the prefix of the error's message, so the reader learns which file the system's
// error is about.
[[noreturn]] void fail_errno(int code, const fs::path& path) {
  throw std::system_error(code, std::generic_category(), file::utf8(path));
}

// The download file as the streamed body fills it; shared with the client's pool thread.
struct DownloadFile {
  explicit DownloadFile(fs::path p) : path(std::move(p)) {}
  ~DownloadFile() {
    if (file != nullptr) std::fclose(file);
  }

  // Creates (or truncates) the file; false with `error` set when it cannot.
  bool open() {
    // The first piece creates the file and later calls find it open, so it is not truncated again
    // halfway. close() comes through here too: an answer with an empty body still leaves a file,
    // of zero bytes, for the check that follows.
    if (file != nullptr) return true;
    file = file::open(path, "wb");
    if (file == nullptr) error = errno;
    return file != nullptr;
  }
  // Hash and byte count advance only after the whole piece has been taken, so both describe what
  // was written. After false, `error` holds the reason, which install() reports instead of the
  // client's own error.
  bool write(std::string_view piece) {
    if (!open()) return false;
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
      // The C standard does not require fwrite to set errno. EIO keeps `error` nonzero, which is
      // how install() recognises a failure of the file.
      error = errno != 0 ? errno : EIO;
      return false;
    }
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    bytes += piece.size();
    return true;
  }
  // Flushes and closes; throws the system's error.
  void close() {
    // Each errno is saved straight after its call, since the next call may overwrite it. The
    // handle is cleared before anything is thrown, or the destructor would close it a second time.
    // If both steps fail, the flush error is the one reported.
    if (!open()) fail_errno(error, path);
    const bool flushed = std::fflush(file) == 0;
    const int flush_error = errno;
    const bool closed = std::fclose(file) == 0;
    const int close_error = errno;
    file = nullptr;
    if (!flushed) fail_errno(flush_error, path);
    if (!closed) fail_errno(close_error, path);
  }

  fs::path path;
  // Null before the first open and after close(); the destructor closes a handle that a failure
  // left open.
  std::FILE* file = nullptr;
  int error = 0;  // the system's error of a failed open or write
  std::uint64_t bytes = 0;
  digest::Sha256Hasher hasher;
};

// The first bytes of the file and its length, read back from disk.
std::pair<std::string, std::uint64_t> read_head(const fs::path& path) {
  std::FILE* file = file::open(path, "rb");
  if (file == nullptr) fail_errno(errno, path);
  // A file shorter than four bytes gives a shorter string: an empty one yields an empty string and
  // length 0.
  char head[4] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw std::system_error(ec, file::utf8(path));
  return {std::string(head, n), size};
}

bool is_tool_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links; unreadable metadata: no
}

}  // namespace

std::string download_url() {
  return "https://github.com/cloudflare/cloudflared/releases/latest/download/" +
         platform::tunnel_tool_release_asset();
}

fs::path install_path(const fs::path& data_dir) {
  return data_dir / "bin" / platform::tunnel_tool_file_name();
}

std::optional<fs::path> find_cloudflared(const fs::path& data_dir) {
  for (const fs::path& candidate :
       platform::tunnel_tool_candidates(install_path(data_dir), platform::tool_search_folders())) {
    if (is_tool_file(candidate)) return candidate;
  }
  return std::nullopt;
}

asio::awaitable<fs::path> install(fs::path data_dir, asio::thread_pool::executor_type blocking,
                                  InstallOptions options) {
  const fs::path destination = install_path(data_dir);
  const fs::path folder = destination.parent_path();
  // A folder that already exists is no error here. This and the later file steps run on the
  // blocking pool, so the coroutine's executor does not wait for the disk.
  const auto make_folder = [folder] {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, file::utf8(folder));
  };
  co_await async::on_pool(blocking, make_folder);
  target().info("downloading cloudflared", {{"url", options.url}});

  http_client::Options client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.request_timeout = options.total_timeout;
  client_options.max_redirects = 10;
  client_options.https_only = !options.allow_plain_http;
  client_options.low_speed_limit = options.low_speed_limit;
  client_options.low_speed_time = options.low_speed_time;
  client_options.extra_trust_pem = options.extra_trust_pem;
  const http_client::Client client(blocking, std::move(client_options));

  // In the same folder as the destination, so the final rename stays within one file system. The
  // extension is replaced or added: both cloudflared.exe and cloudflared give
  // cloudflared.download.
  fs::path partial = destination;
  partial.replace_extension("download");
  auto file = std::make_shared<DownloadFile>(partial);
  // The sink and the progress run on the client's pool thread, one after the other.
  const auto sink = [file](std::string_view piece) { return file->write(piece); };
  struct Pace {
    std::mutex mutex;
    // Starting from now keeps the first interval silent. With 5 s, calls at 1 s and 4 s log
    // nothing, one at 5.2 s does, and the next record comes at 10.2 s or later.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  };
  auto pace = std::make_shared<Pace>();
  const auto interval = options.progress_interval;
  const auto progress = [pace, interval](std::uint64_t received, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(pace->mutex);
      if (now - pace->last < interval) return;
      pace->last = now;
    }
    target().info("cloudflared download progress", {{"received", received}, {"total", total}});
  };

  http_client::Request request;
  request.url = options.url;
  http_client::Response response;
  try {
    response = co_await client.download(std::move(request), sink, progress);
  } catch (const http_client::BodyFailed&) {
    // The sink refused a piece, for instance because the disk is full: the system's error says
    // more than the client's report of a broken body.
    if (file->error != 0) fail_errno(file->error, partial);
    throw;
  } catch (const error::Error&) {
    error::throw_context("could not reach GitHub to download cloudflared");
  }
  // Checked before the file is examined, so a failed answer is reported by its status and not as a
  // file that is no program.
  if (response.status < 200 || response.status >= 300) {
    error::fail("HTTP status {} for {}", response.status, response.url);
  }

  const auto close_file = [file] { file->close(); };
  // Closing must come before the reading back, or bytes still in the stream's buffer would be
  // missing from the head and the length.
  co_await async::on_pool(blocking, close_file);
  auto written = std::make_shared<std::pair<std::string, std::uint64_t>>();
  const auto read_back = [partial, written] { *written = read_head(partial); };
  co_await async::on_pool(blocking, read_back);
  if (!platform::looks_like_native_program(written->first, written->second)) {
    const auto remove_file = [partial] {
      // A failed removal is ignored, so that it cannot hide the real reason for the failure.
      std::error_code ignored;
      fs::remove(partial, ignored);
    };
    co_await async::on_pool(blocking, remove_file);
    throw error::Error(platform::not_native_program_message());
  }
  // The rename comes last, so the install path never names a half-written or not yet executable
  // file. The permissions amount to 0755 on POSIX systems: 7 for the owner, 5 for the group and 5
  // for others.
  const auto put_in_place = [partial, destination] {
    fs::permissions(partial,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::rename(partial, destination);
  };
  co_await async::on_pool(blocking, put_in_place);
  const std::string sha256 = digest::hex(file->hasher.finish());
  target().info("cloudflared downloaded",
                {{"sha256", sha256}, {"bytes", file->bytes}, {"url", response.url}});
  co_return destination;
}

}  // namespace hollimar::cloudflared
