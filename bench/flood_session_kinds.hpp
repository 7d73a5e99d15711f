// The flood kinds of bare sessions, many sessions and the invite's relays: logins left
// unacknowledged or acknowledged, rounds of relays ended with requests in flight, a churn of
// connect requests beside a pinging victim, sessions from many addresses and from many ports.
#pragma once

#include <boost/asio.hpp>

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

// A bare session sends logins that are refused and never acknowledges the stable's answers;
// then one ping a second keeps it alive while the datagrams that come back are counted; then a
// connect request with the session's own token shows whether the session is still there (the
// stable repeats its stored answer) or was ended (a new session, with a new connection id).
asio::awaitable<void> unacked(Flood& f);

// Rounds of relays, each ended with connect requests in flight; after each round the live
// sessions and whether the self-test logs in. With --seconds, relays as fast as they open
// instead, --relays at once, beside the honest client. The invite holder joins once first, as a
// friend does.
void relays(Flood& f);

// Handshakes with a fresh token each from one socket, CHURN_BURST at a time, each replacing the
// last session, while a victim session on a thread of its own pings every VICTIM_EVERY.
asio::awaitable<void> churn(Flood& f);

// 38 addresses of 127.1.0.0/16 each hold 8 bare sessions (a socket each) that never log in,
// pinging every second, and open them again as the stable ends them (no pong for 3 s), for
// --seconds (30), beside the honest client.
void addresses(Flood& f);

// One port spends its allowance of new sessions; then --ports other ports (each a socket kept
// open) each open as many, and then a fresh port every 100 ms does the same until --seconds
// (30), beside the honest client; then the first port asks for as many again.
void allowance(Flood& f);

// A bare session (handshake only) sends logins that are refused, up to 64 unacknowledged, and
// acknowledges the stable's answers, so the stable keeps it.
asio::awaitable<void> refused_logins(Flood& f);

// --sessions bare sessions at once, each sending --logins refused logins and acknowledging none
// of the answers; once every one has sent them (or was ended meanwhile), all of them ping every
// UNACKED_PING_EVERY, spread over that interval, for --seconds. The datagrams that come back to
// them all are counted each second, and each session's last datagram from the stable shows when
// it was ended, counted from its first login (so from its oldest unacknowledged answer).
void unacked_sessions(Flood& f);

}  // namespace hollimar::bench::flood
