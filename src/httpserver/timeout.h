#pragma once

#include <chrono>
#include <string>

#include "httpserver/http.h"

namespace httpserver {

// Runs `inner` on a worker of its own and answers with what it wrote once it
// finishes, in one piece. If `limit` passes first, the client gets 503 with
// `message` at once; the inner handler runs on to its end, sees
// Request::Abandoned() turn true, and every Write it makes from then on fails.
Handler TimeoutHandler(Handler inner, std::chrono::milliseconds limit,
                       std::string message);

}  // namespace httpserver
