// The log target of the joining side: the join, its local launcher endpoint and its relay.
// The relay's and the proxy's records, which the host can make again and again by closing or
// failing each connection, go to its limited twin.
#pragma once

#include "base/log.hpp"

namespace hollimar::friends {

inline const log::Target& friend_log() {
  static const log::Target target("hollimar_link::friend");
  return target;
}

}  // namespace hollimar::friends
