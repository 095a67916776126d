#pragma once

// The levels of log entries, apart from the logger, so that the line layout
// and the message table name them without the logger above them.

namespace tovo_mg::logger {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

}  // namespace tovo_mg::logger
