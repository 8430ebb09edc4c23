// The call history: turns the end of a call into a stored record and serves
// pages of the history to the pages, reporting every result as an event.
//
// Threads: onCallEnded on whichever thread ends a call in the engine (a SIP
// stack thread, the hang-up watchdog, or the JavaScript thread), possibly with
// the engine's call-channel lock held; loadCDR and clearCDR on the JavaScript
// thread. No state and no lock of its own: inside it only the store lock and
// the emitter's lock are taken, and neither calls back into the engine.
#pragma once

#include <cstdint>
#include <string>

#include "store/cdr_record.h"

namespace store {

class CdrManager {
 public:
  static CdrManager& getInstance();

  // Stores the finished call and emits "cdr-record-added" with it; emits
  // nothing when it could not be stored. Epochs in whole Unix seconds;
  // answerEpoch 0 when the call was never answered.
  void onCallEnded(const std::string& callId, const std::string& remoteNumber, const std::string& remoteName,
                   const std::string& direction, int64_t callEpoch, int64_t answerEpoch,
                   const std::string& localNumber, const std::string& localName);
  // Emits "cdr-loaded" with one page, newest first, and the number of matches.
  void loadCDR(const std::string& direction, const std::string& search, int32_t limit, int32_t offset);
  // Deletes the current user's whole history; always emits "cdr-cleared",
  // with "cleared" false when the delete failed (a locked file).
  void clearCDR();

  static std::string cdrToJson(const CdrRecord& record);

  // Time helpers; they use the process's local time zone and are safe to call
  // from several threads at once.
  static std::string formatStamp(int64_t seconds);      // "%Y-%m-%d %H:%M:%S"; "" for <= 0
  static std::string formatDuration(int64_t seconds);   // "%02d:%02d:%02d", hours not capped
  static int64_t parseStamp(const std::string& text);   // milliseconds; 0 when it does not parse
  static int64_t parseDuration(const std::string& text);  // seconds; 0 when it does not parse

  // Tests replace the wall clock (Unix seconds); nullptr restores it.
  using Clock = int64_t (*)();
  static void setClockForTest(Clock clock);

 private:
  CdrManager() = default;
};

}  // namespace store
