// The local invite of `serve --local-invite`: a fresh invite secret stored in the running
// stable and an invite that points at 127.0.0.1 and its HTTP port, for a friend's Hollimar
// (or a stable directory) on the same PC.
#pragma once

#include "cli/console.hpp"
#include "link/invite_code.hpp"
#include "server/start.hpp"

namespace hollimar::cli {

// Draws the secret and stores it first, so the sharing routes accept it from the moment it
// is printed; then prints "\n  Local invite code (this PC only):  127.0.0.1:{port}/{CODE}\n\n"
// with the port the stable actually bound, and returns the invite.
link::InviteCode open_local_invite(server::RunningServer& server,
                                   const Print& print = print_stdout);

}  // namespace hollimar::cli
