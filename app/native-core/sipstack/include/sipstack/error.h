// The error every sipstack API call throws, shaped like pjsua2's.
#pragma once

#include <stdexcept>
#include <string>

namespace sipstack {

using pj_status_t = int;

// Status codes the engine and tests branch on. Their names appear in the
// reason text because the engine also matches some of them by text.
enum Status : int {
  kSuccess = 0,
  kEUnknown = 70001,           // "EUNKNOWN"
  kEPending = 70002,           // "EPENDING"
  kETooMany = 70010,           // "ETOOMANY": too many calls / objects
  kEInval = 70004,             // "EINVAL": invalid argument (also invalid URI)
  kENotFound = 70006,          // "ENOTFOUND"
  kEInvalidOp = 70013,         // "EINVALIDOP": operation not valid in this state
  kEBusy = 70011,              // "EBUSY"
  kENotSup = 70012,            // "ENOTSUP"
  kESessionTerminated = 171140,  // "ESESSIONTERMINATED": the call has no dialog any more
  kEInvalidUri = 171039,       // "EINVALIDURI"
  kEAudNoDefaultDev = 420006,  // no default audio device
  kEAudRecOpenFailed = 450001, // capture device could not be opened
};

// Short status name ("ESESSIONTERMINATED", ...) or "E<number>".
std::string statusName(int status);

struct Error : public std::exception {
  int status = kSuccess;
  std::string title;   // the failing operation, e.g. "Call::makeCall()"
  std::string reason;  // one-line text; begins with the status name
  std::string srcFile;
  int srcLine = 0;

  Error() = default;
  Error(int status, std::string title, std::string reason, std::string srcFile = {}, int srcLine = 0);

  // "<title> error: <reason>" as one line.
  std::string info(bool multiLine = false) const;
  const char* what() const noexcept override;

 private:
  mutable std::string what_;
};

}  // namespace sipstack
