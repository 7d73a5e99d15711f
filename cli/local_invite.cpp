/*
 * Draws one code and shares it between the running stable and the returned invite, so the two
 * match.
 */
#include "cli/local_invite.hpp"

#include <fmt/format.h>

#include "server/http/share.hpp"

namespace hollimar::cli {

link::InviteCode open_local_invite(server::RunningServer& server, const Print& print) {
  std::string code = share::new_invite_code(share::INVITE_SYMBOLS);
  server.set_invite_code(code);
  const std::string base = fmt::format("http://127.0.0.1:{}", server.http_addr().port());
  // Moving `code` must stay after set_invite_code, which needs it intact.
  link::InviteCode invite = link::InviteCode::from_tunnel_url(base, std::move(code));
  print(fmt::format("\n  Local invite code (this PC only):  {}\n\n", invite.short_text()));
  return invite;
}

}  // namespace hollimar::cli
