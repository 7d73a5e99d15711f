#include "cli/share.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "cli/console.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "server/http/share.hpp"

namespace hollimar::cli {

boost::asio::awaitable<std::pair<cloudflared::Tunnel, link::InviteCode>> share_stable(
    std::filesystem::path data_dir, server::RunningServer& server, bool install_cloudflared,
    BlockingExecutor blocking) {
  const log::Target target("hollimar");
  // Ctrl+C during the download or the tunnel's start ends the program and the tool at once:
  // there is nothing to put in order yet, and a partial download is replaced by the next one.
  platform::InterruptEndsProcess interrupt;
  std::filesystem::path tool;
  if (auto found = cloudflared::find_cloudflared(data_dir)) {
    tool = std::move(*found);
    target.info("using cloudflared", {{"path", file::utf8(tool)}});
  } else if (!install_cloudflared) {
    throw error::Error(
        "cloudflared is not installed; run again with --install-cloudflared to download it");
  } else {
    cloudflared::InstallOptions options;
    tool = co_await cloudflared::install(data_dir, blocking, std::move(options));
  }

  cloudflared::TunnelOptions tunnel_options;
  tunnel_options.interrupt = &interrupt;
  cloudflared::Tunnel tunnel =
      co_await cloudflared::start_tunnel(tool, server.http_addr(), tunnel_options);
  std::string secret = share::new_invite_code(share::INVITE_SYMBOLS);
  server.set_invite_code(secret);
  link::InviteCode invite = link::InviteCode::from_tunnel_url(tunnel.url(), secret);
  // The secret lets anyone in: the log keeps only its start, the console shows it whole.
  const link::InviteCode masked =
      link::InviteCode::from_tunnel_url(tunnel.url(), share::masked_code(secret));
  target.info(fmt::format("friends can join with invite code: {}", masked.text()));
  print_stdout(fmt::format("\n  Invite code for friends:  {}\n\n", invite.text()));
  co_return std::pair<cloudflared::Tunnel, link::InviteCode>(std::move(tunnel), std::move(invite));
}

}  // namespace hollimar::cli
