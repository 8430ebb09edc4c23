// One row of the call history. The upper-case fields are columns of the Cdr
// table; localNumber, localName and the numeric times have no column and are
// filled by CdrManager.
#pragma once

#include <cstdint>
#include <string>

namespace store {

struct CdrRecord {
  int64_t id = 0;  // row id; 0 when the record was not stored
  std::string RemotePartyName;
  std::string RemotePartyNumber;
  std::string CallID;
  std::string AnswerStamp;  // local time "%Y-%m-%d %H:%M:%S"; empty when unanswered
  std::string CallStamp;
  std::string EndStamp;
  std::string CallDirection;  // "IN" or "OUT" when written by CdrManager
  std::string LoginUser;
  std::string localNumber;
  std::string localName;
  std::string Duration;  // talk time "%02d:%02d:%02d"
  int32_t isAnswer = 0;
  int64_t startTimeMs = 0;
  int64_t endTimeMs = 0;
  int64_t answerTimeMs = 0;
  int64_t durationSec = 0;
  int64_t ringDurationSec = 0;
};

}  // namespace store
