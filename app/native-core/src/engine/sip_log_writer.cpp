/*
 * Hands the stack's log entries, level and text, to the common logger.
 */
#include "engine/sip_log_writer.h"

#include "common/logger.h"

namespace engine {

void SipLogWriter::write(const sipstack::LogEntry& entry) { common::writeSipStackLog(entry.level, entry.msg); }

}  // namespace engine
