// The console's control events on Windows (Ctrl+C, Ctrl+Break, closing the window, logging off,
// shutting down), as the system's handler hands them over.
#pragma once

namespace hollimar::platform::console {

// Wakes every live interrupt watch for a control event; false when none is alive (or the
// event is not one of those), so the system's default applies.
bool deliver(unsigned long event);

}  // namespace hollimar::platform::console
