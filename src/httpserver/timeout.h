#pragma once

#include <chrono>
#include <string>

#include "httpserver/http.h"
#include "httpserver/worker_pool.h"

namespace httpserver {

// Runs `inner` on a worker of `pool` and answers with what it wrote once it
// finishes, in one piece; the caller's thread returns at once (the answer is
// deferred). If `limit` passes first, the client gets 503 with `message` at
// once, from a timer rather than a waiting thread; the inner handler runs on
// to its end, sees Request::stop stopped, and every Write it makes
// from then on fails. When the pool has no thread to spare, the client gets
// 503 at once and `inner` never runs. A writer that cannot defer runs `inner`
// on the caller's thread without a limit.
Handler TimeoutHandler(Handler inner, std::chrono::milliseconds limit,
                       std::string message, WorkerPool& pool = WorkerPool::Shared());

}  // namespace httpserver
