#include "server/http/share.hpp"

namespace hollimar::share {

http::Router router(server::ShareState) { return http::Router{}; }

}  // namespace hollimar::share
