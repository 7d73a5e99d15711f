// The async primitives of the runtime in one include: notify-one, watch, broadcast, queue,
// one-shot and stop, all usable from any thread and awaited from coroutines on Asio executors.
#pragma once

#include "base/async/broadcast.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/queue.hpp"
#include "base/async/stop.hpp"
#include "base/async/watch.hpp"
