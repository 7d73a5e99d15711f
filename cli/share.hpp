// Opening a running stable to friends through a quick tunnel: the tool found (or downloaded
// when allowed), the tunnel started, a fresh invite secret stored in the stable and the invite
// code printed for the host to pass on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <utility>

#include "cli/launch_game.hpp"
#include "link/cloudflared.hpp"
#include "link/invite_code.hpp"
#include "server/start.hpp"

namespace hollimar::cli {

// Finds the tool (downloads it only with `install_cloudflared`), starts the tunnel to the
// stable's HTTP listener, stores a new invite secret in the stable, logs the invite with its
// secret masked and prints it whole: "\n  Invite code for friends:  {}\n\n". Throws
// "cloudflared is not installed; run again with --install-cloudflared to download it" and the
// errors of the download, the tunnel's start and the invite.
boost::asio::awaitable<std::pair<cloudflared::Tunnel, link::InviteCode>> share_stable(
    std::filesystem::path data_dir, server::RunningServer& server, bool install_cloudflared,
    BlockingExecutor blocking);

}  // namespace hollimar::cli
