// The program's version text, which peers also exchange (a friend's join compares them).
#pragma once

namespace hollimar {

inline constexpr const char* PROGRAM_VERSION = "0.1.4";

}  // namespace hollimar
