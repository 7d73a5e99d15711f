#include "bench/probe_kit.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <iostream>

#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"

namespace hollimar::bench {

namespace {

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

void Samples::add(Duration d) {
  std::lock_guard lock(mutex_);
  values_.push_back(d);
}

std::string Samples::row(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (values_.empty()) return fmt::format("  {:<14}{:>7}\n", name, 0);
  std::sort(values_.begin(), values_.end());
  auto rank = [&](double p) {
    const auto n = values_.size();
    auto i = static_cast<std::size_t>(p * static_cast<double>(n) + 0.999999);
    return ms(values_[std::clamp<std::size_t>(i, 1, n) - 1]);
  };
  return fmt::format("  {:<14}{:>7}{:>11.3f}{:>11.3f}{:>11.3f}{:>11.3f}\n", name, values_.size(),
                     rank(0.50), rank(0.90), rank(0.99), ms(values_.back()));
}

std::optional<double> Samples::median() {
  std::lock_guard lock(mutex_);
  if (values_.empty()) return std::nullopt;
  std::sort(values_.begin(), values_.end());
  return ms(values_[(values_.size() - 1) / 2]);
}

std::size_t Samples::size() {
  std::lock_guard lock(mutex_);
  return values_.size();
}

void check_receive_buffer() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
  socket.set_option(
      boost::asio::socket_base::receive_buffer_size(static_cast<int>(RECEIVE_BUFFER)));
  boost::asio::socket_base::receive_buffer_size got;
  socket.get_option(got);
  if (static_cast<std::size_t>(got.value()) < RECEIVE_BUFFER) {
    std::cerr << fmt::format(
        "warning: session sockets get a {}-byte receive buffer, not {}; raise "
        "net.core.rmem_max to let it grow\n",
        got.value(), RECEIVE_BUFFER);
  }
}

std::string prepare_rider(const db::Db& database, std::string_view user_name, std::size_t n,
                          std::int64_t lifetime_seconds) {
  const db::AccountRow account = db::ensure_account(database, user_name);
  if (!db::load_character(database, account.id)) {
    db::NewCharacter rider;
    rider.first_name = "Load";
    rider.last_name = fmt::format("Rider{}", n);
    rider.language_code = "en";
    rider.money = 500;
    rider.horse_name = fmt::format("Loadhorse {}", n);
    rider.horse_type_id = 1;
    db::create_character(database, account.id, rider);
  }
  return db::issue_token(database, db::TokenKind::launcher, account.id, lifetime_seconds);
}

}  // namespace hollimar::bench
