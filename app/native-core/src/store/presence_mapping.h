// Busy-lamp state from SIP presence: the status text of the exchange carries
// the state as a leading word ("Call", "Ring", "Talk", "On The Phone",
// "Hold", "Park-In", ...) optionally followed by a blank and the other party.
// Pure functions, any thread.
#pragma once

#include <string>

namespace store {

// What the stack reports of one buddy (status 0 unknown, 1 online,
// 2 offline; activity 0 unknown, 1 away, 2 busy).
struct PresenceView {
  int status = 0;
  std::string statusText;
  std::string note;
  int activity = 0;
};

struct StatusWord {
  std::string word;
  std::string remoteParty;
};

// The live update of one extension ("dss-status-update").
struct DssUpdate {
  bool skip = false;  // empty or blank-led status text: nothing is emitted
  bool park = false;  // the park form: contactId, dssStatus, remoteParty only
  std::string dssStatus;
  std::string registrationStatus;
  std::string callStatus;
  std::string direction;
  std::string remoteParty;
};

// One entry of "dss-bulk-status-update".
struct BulkEntry {
  std::string dssStatus;
  std::string registrationStatus;
  std::string callStatus;
  std::string direction;
  std::string remoteParty;
};

// "On The Phone 1234" → {"On The Phone", "1234"}; "Talk 1234" → {"Talk", "1234"}.
StatusWord splitStatusText(const std::string& text);
// The live update for a change of presence.
DssUpdate liveUpdate(const PresenceView& p);
// The snapshot status: the status text searched, then the note, then the activity.
std::string snapshotStatus(const PresenceView& p);
// The bulk entry from the snapshot status and a second read of the status
// text (null when that read failed).
BulkEntry bulkEntry(const std::string& dssStatus, const std::string* statusText);

// The event texts ("Data" objects), members in their fixed order.
std::string dssUpdateJson(const std::string& extension, const DssUpdate& u);
std::string bulkEntryJson(const std::string& extension, const BulkEntry& e);

}  // namespace store
