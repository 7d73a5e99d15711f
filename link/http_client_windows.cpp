// Outgoing HTTP requests are not built for Windows yet (they will go through WinHTTP): every
// transfer fails with a clear error, so the commands that need one say so.
#include "base/error.hpp"
#include "link/http_client.hpp"

namespace hollimar::http_client {

Response perform(const Options&, const std::atomic<bool>&, const Request&, const Sink*,
                 const Progress*) {
  throw error::Error("outgoing HTTP requests are not supported on Windows yet");
}

}  // namespace hollimar::http_client
