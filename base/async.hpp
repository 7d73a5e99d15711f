// The async primitives of the runtime in one include: notify-one, watch, broadcast, queue and
// one-shot, all usable from any thread and awaited from coroutines on Asio executors.
#pragma once

#include "base/async_broadcast.hpp"
#include "base/async_notify.hpp"
#include "base/async_oneshot.hpp"
#include "base/async_queue.hpp"
#include "base/async_watch.hpp"
