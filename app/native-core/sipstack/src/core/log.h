// The stack's log for code outside the Stack class (the media layer, device
// and codec helpers). Lines go through the running stack's LogWriter, with its
// level filter, exactly as the signalling's own lines do; with no stack
// running they are dropped. Any thread.
#pragma once

#include <string>

namespace sipstack::core {

// Levels as in LogConfig: 1 error, 2 warning, 3 info, 4 detail, 5 debug, 6 trace.
enum : int { kLogError = 1, kLogWarn = 2, kLogInfo = 3, kLogDetail = 4, kLogDebug = 5 };

// Writes "sender: text" (just text when sender is empty).
void stackLog(int level, const char* sender, const std::string& text);

}  // namespace sipstack::core
