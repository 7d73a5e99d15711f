// What the flood tool is told: where the stable is, the kind and its options, and the launcher
// tokens of the riders it plays.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
  unsigned keepalive_s = 10;
  bool bystander = false;
  unsigned sessions = 250;
  unsigned logins = 4000;
  unsigned ports = 4200;
  std::string token;         // the rider's launcher token, for the kinds that need one
  std::string second_token;  // the bystander's or the second honest rider's

  std::string code() const { return invite.substr(invite.rfind('/') + 1); }
};

}  // namespace hollimar::bench::flood
