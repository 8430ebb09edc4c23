/*
 * Turns a finished call into a history record, stores it through DatabaseManager and tells the
 * page, and serves the stored history back in pages. Numeric times exist only in memory: a new
 * record gets them from the call's epochs, while a loaded one has them worked out again from its
 * stored texts before it becomes JSON. Epochs and durations are in seconds, and the fields ending
 * in Ms are in milliseconds. The stamps are local time, so writing and reading them both depend on
 * the time zone of the machine.
 */
#include "store/cdr_manager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "store/database_manager.h"

namespace store {

namespace {

constexpr const char* kComponent = "CdrManager";

std::atomic<CdrManager::Clock> g_clock{nullptr};

// Uses the replacement clock when one is set, otherwise the system clock in whole seconds since
// the epoch.
int64_t nowSeconds() {
  if (CdrManager::Clock clock = g_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The comparison is exact. A spelling not listed, such as "Incoming", counts as outgoing when
// cdrToJson() picks caller and callee.
bool isIncoming(const std::string& direction) {
  return direction == "IN" || direction == "in" || direction == "incoming" || direction == "inbound";
}

// "IN", "OUT" and unknown values pass through unchanged.
std::string normalisedDirection(const std::string& direction) {
  if (direction == "incoming" || direction == "inbound" || direction == "in") return "IN";
  if (direction == "outgoing" || direction == "outbound" || direction == "out") return "OUT";
  return direction;
}

// Fills the times that the table does not keep, from the stored texts.
void fillTimes(CdrRecord& r) {
  // Zero stands for missing, so a value that is already set is kept, and a text that cannot be
  // parsed leaves the zero.
  if (r.startTimeMs == 0 && !r.CallStamp.empty()) r.startTimeMs = CdrManager::parseStamp(r.CallStamp);
  if (r.endTimeMs == 0 && !r.EndStamp.empty()) r.endTimeMs = CdrManager::parseStamp(r.EndStamp);
  if (r.answerTimeMs == 0 && !r.AnswerStamp.empty()) r.answerTimeMs = CdrManager::parseStamp(r.AnswerStamp);
  if (r.durationSec == 0 && !r.Duration.empty()) r.durationSec = CdrManager::parseDuration(r.Duration);
  // Must follow the stamps above, since it needs both parsed times. A start at 10:00:00 and an
  // answer at 10:00:07 give 7000 / 1000 = 7. Without an answer stamp the value stays as it was.
  if (r.ringDurationSec == 0 && r.answerTimeMs > 0 && r.startTimeMs > 0)
    r.ringDurationSec = (r.answerTimeMs - r.startTimeMs) / 1000;
}

}  // namespace

CdrManager& CdrManager::getInstance() {
  static CdrManager instance;
  return instance;
}

void CdrManager::setClockForTest(Clock clock) { g_clock.store(clock); }

// Zero or a negative time gives an empty text, which parseStamp() turns back into 0, so "no time"
// survives the round trip.
std::string CdrManager::formatStamp(int64_t seconds) {
  if (seconds <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// 3725 gives 1 hour, 2 minutes and 5 seconds, "01:02:05". Hours do not roll over into days: 90000
// gives "25:00:00". Negative input is treated as 0.
std::string CdrManager::formatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const auto hours = static_cast<int32_t>(seconds / 3600);
  const auto minutes = static_cast<int32_t>((seconds - static_cast<int64_t>(hours) * 3600) / 60);
  const auto secs = static_cast<int32_t>(seconds % 60);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hours, minutes, secs);
  return buf;
}

// The reverse of formatStamp(), but the result is in milliseconds. Empty or unreadable text gives
// 0; text after a complete stamp is ignored.
int64_t CdrManager::parseStamp(const std::string& text) {
  if (text.empty()) return 0;
  std::tm tm{};
  if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return 0;
  // Lets mktime work out whether daylight saving time applied on that date. Left at 0, a summer
  // stamp would come back an hour off in zones that use it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int64_t>(t) * 1000;
}

int64_t CdrManager::parseDuration(const std::string& text) {
  if (text.empty()) return 0;
  int hours = 0, minutes = 0, seconds = 0;
  // Two fields are enough and are read as hours and minutes: "02:05" gives 7500 seconds,
  // "01:02:05" gives 3725. With fewer the result is 0.
  if (std::sscanf(text.c_str(), "%d:%d:%d", &hours, &minutes, &seconds) < 2) return 0;
  // Wraps like the 32-bit sum it stands for, without overflowing.
  return static_cast<int32_t>(static_cast<int64_t>(hours) * 3600 + static_cast<int64_t>(minutes) * 60 + seconds);
}

// Maps the local and remote party to caller and callee by direction. With local number 200 and
// remote number 100, an incoming call has caller 100 and callee 200, and an outgoing call the
// reverse. Loaded records must have gone through fillTimes() first, or their times go out as 0.
std::string CdrManager::cdrToJson(const CdrRecord& r) {
  const bool incoming = isIncoming(r.CallDirection);
  // An empty local number or name falls back to the login user. These references point into r, so
  // nothing is copied.
  const std::string& localNumber = r.localNumber.empty() ? r.LoginUser : r.localNumber;
  const std::string& localName = r.localName.empty() ? r.LoginUser : r.localName;
  // An answered call is "answered" in either direction; the direction matters only for telling
  // "missed" from "no-answer".
  const char* result = r.isAnswer != 0 ? "answered" : (incoming ? "missed" : "no-answer");
  common::JsonBuilder json;
  json.set("id", std::to_string(r.id))
      .set("callId", r.CallID)
      .set("callerNumber", incoming ? r.RemotePartyNumber : localNumber)
      .set("callerName", incoming ? r.RemotePartyName : localName)
      .set("calleeNumber", incoming ? localNumber : r.RemotePartyNumber)
      .set("calleeName", incoming ? localName : r.RemotePartyName)
      .set("direction", normalisedDirection(r.CallDirection))
      .set("result", result)
      .set("startTime", r.startTimeMs)
      .set("endTime", r.endTimeMs)
      .set("duration", r.durationSec)
      .set("ringDuration", r.ringDurationSec);
  return json.build();
}

void CdrManager::onCallEnded(const std::string& callId, const std::string& remoteNumber,
                             const std::string& remoteName, const std::string& direction, int64_t callEpoch,
                             int64_t answerEpoch, const std::string& localNumber, const std::string& localName) {
  const int64_t now = nowSeconds();
  // An answerEpoch of 0 or less means the call was never answered.
  const bool answered = answerEpoch > 0;
  // With a call at 1000, an answer at 1007 and the end at 1067, the ring time is 7 and the talk
  // time 60. Unanswered, the same call would ring for the full 67. Both are held at 0 when the
  // clock has gone backwards.
  const int64_t talk = answered && now > answerEpoch ? now - answerEpoch : 0;
  int64_t ring = 0;
  if (answered)
    ring = answerEpoch > callEpoch ? answerEpoch - callEpoch : 0;
  else
    ring = now > callEpoch ? now - callEpoch : 0;

  CdrRecord record;
  record.RemotePartyName = remoteName;
  record.RemotePartyNumber = remoteNumber;
  record.CallID = callId;
  record.CallStamp = formatStamp(callEpoch);
  record.AnswerStamp = answered ? formatStamp(answerEpoch) : "";
  record.EndStamp = formatStamp(now);
  record.CallDirection = direction;
  record.Duration = formatDuration(talk);
  record.isAnswer = answered ? 1 : 0;
  record.localNumber = localNumber;
  record.localName = localName;
  record.startTimeMs = callEpoch * 1000;
  record.endTimeMs = now * 1000;
  record.answerTimeMs = answered ? answerEpoch * 1000 : 0;
  record.durationSec = talk;
  record.ringDurationSec = ring;

  common::Logger::getInstance().info(kComponent, "CDR: " + direction + " " + remoteNumber + " duration=" +
                                                     record.Duration + " answered=" + (answered ? "yes" : "no"));

  CdrRecord saved = DatabaseManager::getInstance().insertCDR(record);
  // Without a row id there is nothing for the page to refer to, so no event is sent.
  if (saved.id <= 0) return;  // the store has logged why
  // The numeric times and the local party are put back from the original record, so the event
  // carries the values just measured and not ones parsed back from text.
  saved.startTimeMs = record.startTimeMs;
  saved.endTimeMs = record.endTimeMs;
  saved.answerTimeMs = record.answerTimeMs;
  saved.durationSec = record.durationSec;
  saved.ringDurationSec = record.ringDurationSec;
  saved.localNumber = std::move(record.localNumber);
  saved.localName = std::move(record.localName);
  common::EventSystem::getInstance().emit("cdr-record-added", common::JsonBuilder().setRaw("record", cdrToJson(saved)));
}

void CdrManager::loadCDR(const std::string& direction, const std::string& search, int32_t limit, int32_t offset) {
  auto& db = DatabaseManager::getInstance();
  std::vector<CdrRecord> records = db.loadCDR(direction, search, limit, offset);
  // Uses the same filters but neither limit nor offset, so total covers all matches while "count"
  // below is the size of this page only.
  const int32_t total = db.countCDR(direction, search);
  std::vector<std::string> items;
  items.reserve(records.size());
  // Taken by reference because fillTimes() writes into the record before it is turned into JSON.
  for (CdrRecord& r : records) {
    fillTimes(r);
    items.push_back(cdrToJson(r));
  }
  common::EventSystem::getInstance().emit("cdr-loaded", common::JsonBuilder()
                                                            .setRaw("records", common::arrayToJson(items))
                                                            .set("count", static_cast<int32_t>(items.size()))
                                                            .set("total", total)
                                                            .set("offset", offset)
                                                            .set("limit", limit));
}

void CdrManager::clearCDR() {
  auto& db = DatabaseManager::getInstance();
  std::string user;
  bool cleared = false;
  {
    // Held across the delete and the user lookup, so the name in the log belongs to the user whose
    // history was handled. It is released before logging and emitting.
    common::LockGuard<common::Mutex> lock(db.storeMutex());
    cleared = db.cleanupOldCdr(0);
    user = db.currentUserLocked();
  }
  // A delete that failed (a locked file) left the history as it was.
  if (cleared)
    common::Logger::getInstance().info(kComponent, "CDR cleared for user " + user);
  else
    common::Logger::getInstance().error(kComponent, "Failed to clear CDR for user " + user);
  // Sent after a failure too; the page has to read the "cleared" flag before it empties its list.
  common::EventSystem::getInstance().emit("cdr-cleared", common::JsonBuilder().set("cleared", cleared));
}

}  // namespace store
