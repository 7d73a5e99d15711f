// The log target of the joining side: the join, its local launcher endpoint and its relay.
#pragma once

#include "base/log.hpp"

namespace hollimar::friends {

inline const log::Target& friend_log() {
  static const log::Target target("hollimar_link::friend");
  return target;
}

}  // namespace hollimar::friends
