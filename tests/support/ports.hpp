// Loopback ports for tests.
#pragma once

namespace hollimar::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago: nothing listens there, so a connection
// to it is refused.
unsigned short dead_port();

}  // namespace hollimar::testsupport
