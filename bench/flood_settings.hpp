// What the flood tool is told: where the stable is, the kind and its options, and the launcher
// tokens of the riders it plays.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/probe_session.hpp"

namespace hollimar::bench::flood {

namespace fs = std::filesystem;

struct Settings : bench::Stable {
  fs::path data_dir;
  std::string invite;
  std::string kind;
  std::optional<unsigned> seconds;
  std::optional<int> pid;
  unsigned rounds = 24;
  unsigned relays = 64;
  unsigned in_flight = 12;
  bool relay_ticket = false;  // relays: present the join's ticket
  unsigned names = 0;         // relays: join under this many names and hold their relays
  // relays --names: the relays the stable closes are never answered, their connections kept.
  bool silent = false;
  // relays --names: each second one name in turn closes all its relays, then asks last.
  bool churn = false;
  // relays: this many friends hold one relay each, and one more comes.
  unsigned friends = 0;
  unsigned keepalive_s = 10;
  bool bystander = false;
  // Rider kinds: the flood goes unsequenced, flat out, as a hostile client may send it.
  bool unsequenced = false;
  unsigned sessions = 250;
  unsigned logins = 4000;
  unsigned ports = 6000;
  unsigned mover_rate = 240;
  std::string token;         // the rider's launcher token, for the kinds that need one
  std::string second_token;  // the bystander's or the second honest rider's
  std::string honest_token;  // the honest client's beside a session-table flood; crowd's rider 2
  std::vector<std::string> crowd_tokens;  // crowd: the flooding riders'
  // horse-switch: the rider's stalled horse, then her main horse, as the run begins.
  std::array<std::uint32_t, 2> horses{};

  std::string code() const { return invite.substr(invite.rfind('/') + 1); }
};

}  // namespace hollimar::bench::flood
