// Incoming INVITE with Replaces (RFC 3891) against two sipp callers.
#include <fstream>
#include <thread>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

// Each test sets up one call with a sipp peer, takes that dialog's Call-ID and two tags from the
// exchanged messages, and writes them as a row of a CSV file. A second sipp gets the file through
// -inf and fills its Replaces header from it. The stack reports an accepted replacement on the old
// call, through replacedHook, and not on the account, so the tests check both the old call's
// replacedBy and the account's incomingIds.
class ReplacesTest : public StackFixture {};

TEST_F(ReplacesTest, MatchingReplacesTakesOverTheCallUnknownGets481) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> oldCall, newCall;
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    oldCall = std::make_unique<TestCall>(*acc, prm.callId);
    // The hook receives only an id. Wrapping it in a TestCall gives the test an object whose
    // states it can wait for.
    oldCall->replacedHook = [&](int newId) { newCall = std::make_unique<TestCall>(*acc, newId); };
    CallOpParam ok;
    ok.statusCode = 200;
    oldCall->answer(ok);
  };
  Sipp caller(scenario("uac_plain.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  // oldCall stays null until the incoming hook has run, hence the null check first. The timeout of
  // 0 keeps the inner check from adding a wait of its own to the outer one.
  ASSERT_TRUE(acc->w.waitFor([&] { return oldCall && oldCall->waitState(PJSIP_INV_STATE_CONFIRMED, 0); }));
  ASSERT_TRUE(oldCall->waitState(PJSIP_INV_STATE_CONFIRMED));
  ASSERT_TRUE(caller.waitForMessage("SIP/2.0 200 OK"));
  // The caller sent the INVITE, so its tag is in From and ours is the one the stack added to To in
  // the 200.
  std::string ourTag = caller.tag("SIP/2.0 200 OK", "To:");
  std::string theirTag = caller.tag("INVITE sip:", "From:");
  ASSERT_FALSE(ourTag.empty());
  ASSERT_FALSE(theirTag.empty());
  std::string dir = makeTempDir();
  {
    // The block closes both streams, which puts the rows on disk before sipp opens the files. With
    // Call-ID c and tags T1 (ours) and T2 (theirs), the good row is "c;T1;T2;" and the bad one
    // "c;T1;wrongtag;", so only the remote tag can cause the 481.
    std::ofstream f(dir + "/good.csv");
    f << "SEQUENTIAL\n" << oldCall->getInfo().callIdString << ";" << ourTag << ";" << theirTag << ";\n";
    std::ofstream g(dir + "/bad.csv");
    g << "SEQUENTIAL\n" << oldCall->getInfo().callIdString << ";" << ourTag << ";wrongtag;\n";
  }
  // A Replaces that names no dialog of ours: 481, nothing reported.
  Sipp bad(scenario("uac_replaces_bad.xml"),
           {"-t", "u1", "-inf", dir + "/bad.csv", "127.0.0.1:" + std::to_string(port_)});
  // This has to finish while the old call is still up. After the replacement the dialog has ended,
  // and a refusal would no longer show that the tag was checked.
  EXPECT_EQ(bad.wait(), 0) << bad.logs();
  // The transferee's new call replaces the old one.
  Sipp transferee(scenario("uac_replaces.xml"),
                  {"-t", "u1", "-inf", dir + "/good.csv", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(oldCall->waitState(PJSIP_INV_STATE_DISCONNECTED));
  {
    std::lock_guard<std::mutex> lock(oldCall->w.mu);
    // Exactly one entry also shows that the refused INVITE was not reported as a replacement.
    ASSERT_EQ(oldCall->replacedBy.size(), 1u);
  }
  ASSERT_TRUE(newCall != nullptr);
  ASSERT_TRUE(newCall->waitState(PJSIP_INV_STATE_CONFIRMED));
  EXPECT_EQ(caller.wait(), 0) << caller.logs();       // old call ended with BYE
  // The test never hangs up the new call, so its end comes from the transferee.
  ASSERT_TRUE(newCall->waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(transferee.wait(), 0) << transferee.logs();
  std::lock_guard<std::mutex> lock(acc->w.mu);
  EXPECT_EQ(acc->incomingIds.size(), 1u);  // the replacing INVITE never reached onIncomingCall
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

namespace {

// Here the old call is only ringing when it is replaced. The new call is not answered on its own:
// it stays in the early state until the test sends the 200 itself.
TEST_F(ReplacesTest, RingingCallReplacedKeepsRingingAndOldGets410) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> oldCall, newCall;
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    oldCall = std::make_unique<TestCall>(*acc, prm.callId);
    oldCall->replacedHook = [&](int newId) { newCall = std::make_unique<TestCall>(*acc, newId); };
    CallOpParam ring;
    ring.statusCode = 180;
    oldCall->answer(ring);
  };
  Sipp caller(scenario("uac_ring_gone.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  // oldCall is dereferenced on the next line, so this relies on the id being recorded only after
  // the hook has returned.
  ASSERT_TRUE(acc->w.waitFor([&] { return !acc->incomingIds.empty(); }));
  ASSERT_TRUE(oldCall->waitState(PJSIP_INV_STATE_EARLY));
  ASSERT_TRUE(caller.waitForMessage("SIP/2.0 180 Ringing"));
  // No 200 exists yet, but the 180 already carries our To tag, which is enough to name the early
  // dialog.
  std::string ourTag = caller.tag("SIP/2.0 180 Ringing", "To:");
  std::string theirTag = caller.tag("INVITE sip:", "From:");
  ASSERT_FALSE(ourTag.empty());
  std::string dir = makeTempDir();
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // sipp starts.
  std::ofstream(dir + "/good.csv") << "SEQUENTIAL\n"
                                   << oldCall->getInfo().callIdString << ";" << ourTag << ";" << theirTag << ";\n";
  Sipp transferee(scenario("uac_replaces.xml"),
                  {"-t", "u1", "-inf", dir + "/good.csv", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(oldCall->waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(caller.wait(), 0) << caller.logs();  // the old caller got 410
  ASSERT_TRUE(newCall != nullptr);
  // The new call rings with the old call's provisional code until answered.
  ASSERT_TRUE(newCall->waitState(PJSIP_INV_STATE_EARLY));
  {
    std::lock_guard<std::mutex> lock(newCall->w.mu);
    EXPECT_EQ(newCall->events.back().code, 180);
  }
  CallOpParam ok;
  ok.statusCode = 200;
  newCall->answer(ok);
  ASSERT_TRUE(newCall->waitState(PJSIP_INV_STATE_DISCONNECTED, 5000));
  EXPECT_EQ(transferee.wait(), 0) << transferee.logs();
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

namespace {

// A Replaces may also name an outgoing call of ours that is still ringing:
// the new call is answered and the old one cancelled.
TEST_F(ReplacesTest, RingingOutgoingCallIsReplacedAndCancelled) {
  startStack();
  auto acc = makeAccount();
  Sipp far(scenario("uas_ring_cancel.xml"), {"-t", "u1"});
  std::unique_ptr<TestCall> newCall;
  auto oldCall = std::make_unique<TestCall>(*acc);
  // Set before makeCall, so the hook is in place before any INVITE could name this dialog.
  oldCall->replacedHook = [&](int newId) { newCall = std::make_unique<TestCall>(*acc, newId); };
  oldCall->makeCall("sip:2000@" + far.hostPort(), CallOpParam(true));
  ASSERT_TRUE(oldCall->waitState(PJSIP_INV_STATE_EARLY));
  ASSERT_TRUE(far.waitForMessage("SIP/2.0 180 Ringing"));
  // The roles are swapped for an outgoing call: we sent the INVITE, so our tag is in From and the
  // far end's is in the To of its 180. The row keeps its order, ours first.
  std::string ourTag = far.tag("INVITE sip:", "From:");
  std::string theirTag = far.tag("SIP/2.0 180 Ringing", "To:");
  ASSERT_FALSE(ourTag.empty());
  ASSERT_FALSE(theirTag.empty());
  std::string dir = makeTempDir();
  std::ofstream(dir + "/good.csv") << "SEQUENTIAL\n"
                                   << oldCall->getInfo().callIdString << ";" << ourTag << ";" << theirTag << ";\n";
  Sipp transferee(scenario("uac_replaces.xml"),
                  {"-t", "u1", "-inf", dir + "/good.csv", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(oldCall->waitState(PJSIP_INV_STATE_DISCONNECTED));
  EXPECT_EQ(far.wait(), 0) << far.logs();  // the ringing far end was cancelled
  ASSERT_TRUE(newCall != nullptr);
  // Nothing in this test calls answer(), so the stack itself must have accepted the new call.
  ASSERT_TRUE(newCall->waitState(PJSIP_INV_STATE_CONFIRMED));
  ASSERT_TRUE(newCall->waitState(PJSIP_INV_STATE_DISCONNECTED, 5000));
  EXPECT_EQ(transferee.wait(), 0) << transferee.logs();
  std::lock_guard<std::mutex> lock(acc->w.mu);
  EXPECT_TRUE(acc->incomingIds.empty());  // the replacing INVITE never reached onIncomingCall
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

namespace {

// RFC 3891: a Replaces of a dialog that has ended is declined (603), and one
// marked early-only that names an answered call gets 486 and leaves it be.
TEST_F(ReplacesTest, EndedDialogIsDeclinedAndEarlyOnlyOfAnAnsweredCallIsBusy) {
  startStack();
  auto acc = makeAccount();
  std::unique_ptr<TestCall> oldCall, newCall;
  acc->incomingHook = [&](OnIncomingCallParam& prm) {
    oldCall = std::make_unique<TestCall>(*acc, prm.callId);
    oldCall->replacedHook = [&](int newId) { newCall = std::make_unique<TestCall>(*acc, newId); };
    CallOpParam ok;
    ok.statusCode = 200;
    oldCall->answer(ok);
  };
  Sipp caller(scenario("uac_plain.xml"), {"-t", "u1", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(acc->w.waitFor([&] { return oldCall && oldCall->waitState(PJSIP_INV_STATE_CONFIRMED, 0); }));
  ASSERT_TRUE(caller.waitForMessage("SIP/2.0 200 OK"));
  // All three files name this same dialog and differ only in what follows it. For "c;T1;T2" the
  // early-only row becomes "c;T1;T2;early-only;", while the good row has no fourth value.
  const std::string dialog = oldCall->getInfo().callIdString + ";" + caller.tag("SIP/2.0 200 OK", "To:") + ";" +
                             caller.tag("INVITE sip:", "From:");
  std::string dir = makeTempDir();
  std::ofstream(dir + "/early.csv") << "SEQUENTIAL\n" << dialog << ";early-only;\n";
  std::ofstream(dir + "/good.csv") << "SEQUENTIAL\n" << dialog << ";\n";
  // The refusal scenario is run with this file and with early.csv, so this row also has a fourth
  // value, but one other than early-only.
  std::ofstream(dir + "/ended.csv") << "SEQUENTIAL\n" << dialog << ";x-note=1;\n";

  Sipp early(scenario("uac_replaces_refused.xml"),
             {"-t", "u1", "-inf", dir + "/early.csv", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(early.wait(), 0) << early.logs();
  EXPECT_NE(early.message("SIP/2.0 486 Busy Here"), "") << early.messages();
  // The refused attempt must leave the call confirmed, because the next step replaces it.
  EXPECT_EQ(oldCall->getInfo().state, PJSIP_INV_STATE_CONFIRMED);

  Sipp transferee(scenario("uac_replaces.xml"),
                  {"-t", "u1", "-inf", dir + "/good.csv", "127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(oldCall->waitState(PJSIP_INV_STATE_DISCONNECTED));
  // Waiting for the caller to finish makes sure the old dialog is over before the late INVITE
  // names it.
  EXPECT_EQ(caller.wait(), 0) << caller.logs();

  Sipp late(scenario("uac_replaces_refused.xml"),
            {"-t", "u1", "-inf", dir + "/ended.csv", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(late.wait(), 0) << late.logs();
  EXPECT_NE(late.message("SIP/2.0 603 Declined"), "") << late.messages();
  ASSERT_TRUE(newCall != nullptr);
  ASSERT_TRUE(newCall->waitState(PJSIP_INV_STATE_DISCONNECTED, 5000));
  EXPECT_EQ(transferee.wait(), 0) << transferee.logs();
  {
    std::lock_guard<std::mutex> lock(oldCall->w.mu);
    // Three INVITEs named this dialog, but only the accepted one may be reported.
    EXPECT_EQ(oldCall->replacedBy.size(), 1u);
  }
  std::lock_guard<std::mutex> lock(acc->w.mu);
  EXPECT_EQ(acc->incomingIds.size(), 1u);
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
