// Busy-lamp states from presence: the live update, the snapshot status and
// the bulk entry of one extension, for the exchange's texts, in one table.
#include <gtest/gtest.h>

#include "store/presence_mapping.h"

namespace {

using store::BulkEntry;
using store::DssUpdate;
using store::PresenceView;

// Values of PresenceView's status, the first member in the rows below.
constexpr int kUnknown = 0, kOnline = 1, kOffline = 2;
// Values of its activity, the last member. The numbers overlap with the statuses: 1 is online in
// one place and away in the other.
constexpr int kAway = 1, kBusy = 2;

// One presence input with the texts expected from all three mappings, so that a row shows where
// they differ.
struct Row {
  PresenceView in;
  // live: "-" skipped; "park-in"/"park-out" the park form; else dss|reg|call|dir|remote
  std::string live;
  std::string snapshot;
  std::string bulk;  // dss|reg|call|dir|remote
};

// Flattens an update into one comparable string. Empty fields keep their separator:
// "talk|registered|talk|recipient|" is a call without a remote party. The park form has just two
// fields, as in its JSON, so a park update can't be mistaken for a full one.
std::string liveText(const DssUpdate& u) {
  if (u.skip) return "-";
  if (u.park) return u.dssStatus + "|" + u.remoteParty;
  return u.dssStatus + "|" + u.registrationStatus + "|" + u.callStatus + "|" + u.direction + "|" + u.remoteParty;
}

// Has no skip or park form: a bulk entry gives all five fields for every input, even for an
// unregistered extension.
std::string bulkText(const BulkEntry& e) {
  return e.dssStatus + "|" + e.registrationStatus + "|" + e.callStatus + "|" + e.direction + "|" + e.remoteParty;
}

// The three results are not interchangeable. "Do Not Disturb" is Idle in the live update but dnd
// in the snapshot, "Calling" is Idle against dial, and "Available" has direction recipient live
// but none in the bulk entry. A change to one mapping must not be copied to the others unchecked.
TEST(PresenceMapping, LiveSnapshotAndBulkForTheExchangesTexts) {
  const Row rows[] = {
      {{kOnline, "Call 1234", "", 0}, "dial|registered|dial|initiator|1234", "dial", "dial|registered|dial|initiator|1234"},
      {{kOnline, "Ring 1234", "", 0}, "ringing|registered|ringing|recipient|1234", "ringing",
       "ringing|registered|ringing|recipient|1234"},
      {{kOnline, "Talk 1234", "", 0}, "talk|registered|talk|recipient|1234", "talk", "talk|registered|talk|recipient|1234"},
      {{kOnline, "On The Phone 1234", "", 0}, "talk|registered|talk|recipient|1234", "talk",
       "talk|registered|talk|recipient|1234"},
      {{kOnline, "On The Phone", "", 0}, "talk|registered|talk|recipient|", "talk", "talk|registered|talk|recipient|"},
      {{kOnline, "Hold 77", "", 0}, "hold|registered|hold|recipient|77", "hold", "hold|registered|hold|recipient|77"},
      {{kOnline, "Available", "", 0}, "Idle|registered|Idle|recipient|", "Idle", "Idle|registered|Idle||"},
      {{kOnline, "Online", "", 0}, "Idle|registered|Idle|recipient|", "Idle", "Idle|registered|Idle||"},
      {{kOnline, "Do Not Disturb", "", 0}, "Idle|registered|Idle|recipient|", "dnd", "dnd|registered|dnd||"},
      {{kOnline, "Away", "", kAway}, "Idle|registered|Idle|recipient|", "away", "away|registered|away||"},
      {{kOnline, "Calling", "", 0}, "Idle|registered|Idle|recipient|", "dial", "dial|registered|dial|initiator|"},
      {{kOnline, "Park-In 701", "", 0}, "park-in|701", "park-in", "park-in|registered|park-in||"},
      {{kOnline, "Park-Out 702", "", 0}, "park-out|702", "park-out", "park-out|registered|park-out||"},
      // Park words do not look at the presence status.
      {{kOffline, "Park-In 701", "", 0}, "park-in|701", "unregistered", "unregistered|unregistered|||"},
      {{kOffline, "Talk 1234", "", 0}, "unregistered|unregistered|||", "unregistered", "unregistered|unregistered|||"},
      {{kOffline, "Offline", "", 0}, "unregistered|unregistered|||", "unregistered", "unregistered|unregistered|||"},
      {{kUnknown, "?", "", 0}, "unregistered|unregistered|||", "unregistered", "unregistered|unregistered|||"},
      {{kOnline, " Talk 1234", "", 0}, "-", "talk", "talk|registered|talk|recipient|Talk 1234"},
      // Empty status text: no live event; the snapshot falls to the note, then the activity.
      {{kOnline, "", "Available", 0}, "-", "Idle", "Idle|registered|Idle||"},
      {{kOnline, "", "On The Phone 55", 0}, "-", "talk", "talk|registered|talk|recipient|"},
      {{kOnline, "", "", kBusy}, "-", "talk", "talk|registered|talk|recipient|"},
      {{kOnline, "", "", kAway}, "-", "away", "away|registered|away||"},
      {{kOnline, "", "", 0}, "-", "Idle", "Idle|registered|Idle||"},
      {{kOnline, "Talk ", "", 0}, "talk|registered|talk|recipient|", "talk", "talk|registered|talk|recipient|"},
  };
  for (const Row& r : rows) {
    // Names the input in each failure message, since all rows share the same three checks.
    SCOPED_TRACE("status " + std::to_string(r.in.status) + " text \"" + r.in.statusText + "\" note \"" + r.in.note +
                 "\" activity " + std::to_string(r.in.activity));
    EXPECT_EQ(liveText(store::liveUpdate(r.in)), r.live);
    const std::string snap = store::snapshotStatus(r.in);
    EXPECT_EQ(snap, r.snapshot);
    // The bulk entry is built from the status just computed and the raw status text, never the
    // note. With an empty text and the note "On The Phone 55" the state is therefore talk, but the
    // remote party stays empty and 55 is not used.
    EXPECT_EQ(bulkText(store::bulkEntry(snap, &r.in.statusText)), r.bulk);
  }
}

// A null text is not the same as an empty one. For "talk" an empty text still gives the direction
// recipient, as the kBusy row above shows, while null leaves the direction empty too.
TEST(PresenceMapping, BulkEntryWhenReadsFail) {
  // The snapshot read failed: unknown, and so unregistered.
  EXPECT_EQ(bulkText(store::bulkEntry("unknown", nullptr)), "unknown|unregistered|||");
  // Only the second read failed: no direction and no remote party.
  EXPECT_EQ(bulkText(store::bulkEntry("talk", nullptr)), "talk|registered|talk||");
}

// The JSON is compared as a whole string, so reordering, adding or dropping a member fails here
// even if the values are right.
TEST(PresenceMapping, EventTextsKeepTheirMemberOrder) {
  DssUpdate u = store::liveUpdate({kOnline, "Call 1234", "", 0});
  EXPECT_EQ(store::dssUpdateJson("2001", u),
            R"({"contactId":"2001","dssStatus":"dial","registrationStatus":"registered","callStatus":"dial",)"
            R"("direction":"initiator","remoteParty":"1234"})");
  // The status is offline, yet the park form comes out, with neither registration nor call status
  // among its members.
  DssUpdate park = store::liveUpdate({kOffline, "Park-Out 702", "", 0});
  EXPECT_EQ(store::dssUpdateJson("2001", park), R"({"contactId":"2001","dssStatus":"park-out","remoteParty":"702"})");
  // The quotes belong to the remote party, so they must come out escaped in the JSON. Left bare,
  // they would end the string early.
  std::string text = "Ring \"x\"";
  EXPECT_EQ(store::bulkEntryJson("20", store::bulkEntry("ringing", &text)),
            R"({"contactId":"20","dssStatus":"ringing","registrationStatus":"registered","callStatus":"ringing",)"
            R"("direction":"recipient","remoteParty":"\"x\""})");
}

}  // namespace
