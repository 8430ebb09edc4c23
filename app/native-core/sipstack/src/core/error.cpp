/*
 * Names status codes and formats an Error's title, reason and source position as text, which
 * what() serves from a string kept in the object.
 */
#include "sipstack/error.h"

namespace sipstack {

std::string statusName(int status) {
  switch (status) {
    case kSuccess: return "SUCCESS";
    case kEUnknown: return "EUNKNOWN";
    case kEPending: return "EPENDING";
    case kETooMany: return "ETOOMANY";
    case kEInval: return "EINVAL";
    case kENotFound: return "ENOTFOUND";
    case kEInvalidOp: return "EINVALIDOP";
    case kEBusy: return "EBUSY";
    case kENotSup: return "ENOTSUP";
    case kESessionTerminated: return "ESESSIONTERMINATED";
    case kEInvalidUri: return "EINVALIDURI";
    case kEAudNoDefaultDev: return "PJMEDIA_EAUD_NODEFDEV";
    case kEAudRecOpenFailed: return "PJMEDIA_EAUD_SYSERR";
    // A status not listed keeps its number: an unlisted 12345 gives "E12345".
    default: return "E" + std::to_string(status);
  }
}

Error::Error(int st, std::string t, std::string r, std::string file, int line)
    : status(st), title(std::move(t)), reason(std::move(r)), srcFile(std::move(file)), srcLine(line) {}

std::string Error::info(bool multiLine) const {
  if (multiLine) {
    std::string s = title + " error: " + reason + "\n";
    // Without a file name the whole line is dropped, srcLine included.
    if (!srcFile.empty()) s += "Location: " + srcFile + ":" + std::to_string(srcLine) + "\n";
    return s;
  }
  return title + " error: " + reason;
}

const char* Error::what() const noexcept {
  // Kept in the object so the returned pointer outlives this call; the next what() on it rewrites
  // the text.
  what_ = info();
  return what_.c_str();
}

}  // namespace sipstack
