// What the dispatcher reads from a message and which operation it calls,
// over operations that write their calls down: every operation's fields,
// the alternative names, types and defaults, first occurrence, escaped
// quotes and unicode, values that look like key names, number conversion,
// malformed, huge and deeply nested texts, and the log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "addon/gui_dispatcher.h"
#include "addon/gui_message.h"
#include "common/logger.h"
#include "gui_log_reader.h"
#include "recording_operations.h"

namespace {

using addon::dispatchGuiMessage;
using addon::GuiMessage;
using addon_test::GuiLogReader;
using addon_test::RecordingOperations;

// Sends JSON texts through dispatchGuiMessage into RecordingOperations and compares the boolean
// answer, the recorded call text and the log lines. The fixture points the process-wide logger at
// a temporary directory; run() clears the recorded calls and marks the log before each dispatch,
// so checks concern the latest message only. Two tests at the end need no fixture and call
// parseDecimalInteger and GuiMessage::parse directly. Taken together, the cases separate a message
// that is refused (false) from one that is recognised but has a bad number field (true, with
// nothing called).
class GuiDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be a writable buffer and not a
    // pointer to a literal.
    char pattern[] = "/tmp/gui-dispatcher-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test logs to a directory
    // that does not exist.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    logDir_ = pattern;
    common::Logger::getInstance().setLogDir(logDir_);
    // The "received" and "Unhandled" lines are logged at DEBUG, so the tests that look for them
    // need this level.
    common::Logger::getInstance().setMinLevel(common::kLogDebug);
    log_ = std::make_unique<GuiLogReader>(logDir_);
  }
  void TearDown() override {
    // The logger outlives the test, so it is taken off the directory before the directory is
    // deleted.
    common::Logger::getInstance().setLogDir("");
    common::Logger::getInstance().resetStreamsForTest();
    // With an error_code, remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(logDir_, ec);
  }
  // Dispatches text; the recorded call ("" when none) in *call.
  bool run(const std::string& text, std::string* call = nullptr) {
    // Without this, the size check below would also count the calls of earlier messages in the
    // same test.
    ops_.calls.clear();
    log_->mark();
    const bool result = dispatchGuiMessage(text, ops_);
    if (call) *call = ops_.calls.empty() ? "" : ops_.calls.back();
    // Checked for every message that goes through run(): one message leads to one operation at
    // most.
    EXPECT_LE(ops_.calls.size(), 1u) << text;
    return result;
  }

  std::string logDir_;
  // Created in SetUp and not with the fixture, because the directory name is known only there.
  std::unique_ptr<GuiLogReader> log_;
  RecordingOperations ops_;
};

// A message and the call it should lead to, written as name(argument|argument). A missing text
// leaves its place empty: makeCall(2001||false|) has neither name nor session id.
struct FieldCase {
  const char* message;
  const char* call;
};

// Every operation under each of its names, with the fields its table row
// reads, and the argument order of the call.
TEST_F(GuiDispatcherTest, EveryOperationReadsItsFieldsAndCallsItsOperation) {
  // Where a field has several names, an empty text counts as missing and the next name is tried:
  // UserList "" with callIdList "x,y" gives x,y, even though userList follows. The order of names
  // differs between operations: park-call prefers ParkTarget to Number, while retrieve-parked-call
  // prefers Number to ParkSlot. Numbers are accepted for text fields, so Digit 7 reads as "7", and
  // Mode 2.7 is cut to 2.
  const FieldCase cases[] = {
      {R"({"EventType":"make-call","Data":{"Number":"2001","Name":"Ann","isVideoCall":true,"SessionUuid":"s1"}})",
       "makeCall(2001|Ann|true|s1)"},
      {R"({"EventType":"dial","Number":"2001"})", "makeCall(2001||false|)"},
      {R"({"EventType":"accept-call","CallId":"c1","isVideoCall":"true"})", "answerCall(c1|true)"},
      {R"({"EventType":"answer-call","CallId":"c1"})", "answerCall(c1|false)"},
      {R"({"EventType":"reject-call","CallId":"c1"})", "rejectCall(c1)"},
      {R"({"EventType":"hangup","CallId":"c1"})", "hangupCall(c1)"},
      {R"({"EventType":"hangup-call","CallId":"c1"})", "hangupCall(c1)"},
      {R"({"EventType":"send-hold","CallId":"c1"})", "holdCall(c1)"},
      {R"({"EventType":"hold","Data":{"CallId":"abc"}})", "holdCall(abc)"},
      {R"({"EventType":"send-unhold","CallId":"c1"})", "unholdCall(c1)"},
      {R"({"EventType":"unhold","CallId":"c1"})", "unholdCall(c1)"},
      {R"({"EventType":"send-mute","CallId":"c1"})", "setMute(c1|true)"},
      {R"({"EventType":"mute"})", "setMute(|true)"},
      {R"({"EventType":"send-unmute","CallId":"c1"})", "setMute(c1|false)"},
      {R"({"EventType":"unmute","CallId":"c1"})", "setMute(c1|false)"},
      {R"({"EventType":"send-dtmf","CallId":"c1","Digit":"5#"})", "sendDtmf(c1|5#)"},
      {R"({"EventType":"dtmf","CallId":"c1","Digit":7})", "sendDtmf(c1|7)"},
      {R"({"EventType":"send-blind-transfer","CallId":"c1","Number":"3001"})", "blindTransfer(c1|3001)"},
      {R"({"EventType":"blind-transfer","CallId":"c1","Number":"3001"})", "blindTransfer(c1|3001)"},
      {R"({"EventType":"send-attended-transfer","CallId":"c1,c2","Number":"9"})", "attendedTransfer(c1,c2|9)"},
      {R"({"EventType":"attended-transfer","CallId":"c1,c2"})", "attendedTransfer(c1,c2|)"},
      {R"({"EventType":"send-complete-transfer","CallId":"c1"})", "completeTransfer(c1)"},
      {R"({"EventType":"complete-transfer","CallId":"c1"})", "completeTransfer(c1)"},
      {R"({"EventType":"send-cancel-transfer","CallId":"c1"})", "cancelTransfer(c1)"},
      {R"({"EventType":"cancel-transfer","CallId":"c1"})", "cancelTransfer(c1)"},
      {R"({"EventType":"send-conference","CallId":"c1","Number":"4001"})", "startConference(c1|4001)"},
      {R"({"EventType":"start-conference","CallId":"c1"})", "startConference(c1|)"},
      {R"({"EventType":"send-merge-calls","CallId":"c1","UserList":"a,b"})", "mergeCalls(c1|a,b)"},
      {R"({"EventType":"merge-calls","CallId":"c1","UserList":"","callIdList":"x,y","userList":"z"})",
       "mergeCalls(c1|x,y)"},
      {R"({"EventType":"merge-calls","userList":"z"})", "mergeCalls(|z)"},
      {R"({"EventType":"hangup-all","CallId":"ignored"})", "hangupAll()"},
      {R"({"EventType":"send-barge","Number":"5001"})", "bargeIn(5001)"},
      {R"({"EventType":"barge-in","Number":"","TargetNumber":"5002"})", "bargeIn(5002)"},
      {R"({"EventType":"send-switch-barge-mode","CallId":"c1","Mode":2})", "switchBargeMode(c1|2)"},
      {R"({"EventType":"switch-barge-mode","callId":"c2","mode":"1"})", "switchBargeMode(c2|1)"},
      {R"({"EventType":"switch-barge-mode","CallId":"c1","Mode":2.7})", "switchBargeMode(c1|2)"},
      {R"({"EventType":"switch-barge-mode","CallId":"c1"})", "switchBargeMode(c1|0)"},
      {R"({"EventType":"send-stop-barging","CallId":"c1"})", "disconnectBarge(c1)"},
      {R"({"EventType":"disconnect-barge","CallId":"c1"})", "disconnectBarge(c1)"},
      {R"({"EventType":"send-park-call","CallId":"c1","ParkTarget":"","Number":"700"})", "parkCall(c1|700)"},
      {R"({"EventType":"park-call","CallId":"c1","ParkTarget":"701","Number":"700"})", "parkCall(c1|701)"},
      {R"({"EventType":"send-retrieve-parked-call","ParkSlot":"701","SessionUuid":"u1"})",
       "retrieveParkedCall(701|u1)"},
      {R"({"EventType":"retrieve-parked-call","Number":"702","ParkSlot":"701"})", "retrieveParkedCall(702|)"},
      {R"({"EventType":"send-switch-audio-device","DeviceID":"2"})", "setAudioDevice(output|2)"},
      {R"({"EventType":"switch-audio-device","type":"input","DeviceID":"default"})",
       "setAudioDevice(input|default)"},
      {R"({"EventType":"switch-audio-device","Type":"input","type":"output","DeviceID":"1"})",
       "setAudioDevice(input|1)"},
      {R"({"EventType":"send-get-audio-devices"})", "emitAudioDevices()"},
      {R"({"EventType":"get-audio-devices"})", "emitAudioDevices()"},
      {R"({"EventType":"state-snapshot"})", "emitStateSnapshot()"},
      {R"({"EventType":"get-state-snapshot"})", "emitStateSnapshot()"},
      {R"({"EventType":"force-reregistration"})", "forceReRegistration()"},
      {R"({"EventType":"load-contacts"})", "loadContacts()"},
      {R"({"EventType":"create-contact","Data":{"name":"Bo","number":"2001","department":"Sales","isDss":true,)"
       R"("isFavorite":"true","vipLevel":3,"contactType":"GDC","id":9}})",
       "createContact(0|Bo|2001|Sales||true|true|3)"},
      {R"({"EventType":"create-contact","name":"Bo"})", "createContact(0|Bo||||false|false|0)"},
      {R"({"EventType":"update-contact","id":"12","name":"Bo","number":"2002","department":"D","isDss":true})",
       "updateContact(12|Bo|2002|D||false|false|0)"},
      {R"({"EventType":"delete-contact","id":12})", "deleteContact(12)"},
      {R"({"EventType":"delete-contact"})", "deleteContact(0)"},
      {R"({"EventType":"toggle-favorite","id":"7"})", "toggleFavorite(7)"},
      {R"({"EventType":"set-vip","id":7,"level":5})", "setVipLevel(7|5)"},
      {R"({"EventType":"set-vip","id":7})", "setVipLevel(7|0)"},
      {R"({"EventType":"toggle-dss","id":8})", "toggleDss(8)"},
      {R"({"EventType":"load-cdr","direction":"IN","search":"55","limit":10,"offset":20})", "loadCdr(IN|55|10|20)"},
      {R"({"EventType":"load-cdr","limit":"","offset":5})", "loadCdr(||100|5)"},
      {R"({"EventType":"load-cdr","limit":"12abc"})", "loadCdr(||12|0)"},
      {R"({"EventType":"clear-cdr"})", "clearCdr()"},
      {R"({"EventType":"add-buddy","extension":"2001","Name":"Ann","Department":"D"})", "addBuddy(2001|Ann|D)"},
      {R"({"EventType":"add-buddy","Extension":"2002","name":"Bo","department":"E"})", "addBuddy(2002|Bo|E)"},
      {R"({"EventType":"remove-buddy","Extension":"2002"})", "removeBuddy(2002)"},
      {R"({"EventType":"subscribe-all-buddies"})", "subscribeAllBuddies()"},
      {R"({"EventType":"get-buddy-statuses"})", "getBuddyStatuses()"},
  };
  // The rows also fix what is left out or filled in. create-contact passes id 0 although the
  // message says 9, and contactType "GDC" does not reach the call; update-contact passes false
  // although isDss is true. A missing or empty limit becomes 100, a missing offset 0, and a
  // missing device type "output".
  for (const FieldCase& c : cases) {
    std::string call;
    EXPECT_TRUE(run(c.message, &call)) << c.message;
    EXPECT_EQ(call, c.call) << c.message;
  }
}

// The faults of reading by text search: an escaped quote ended the value, a
// backslash stayed in it, and a value that equals a key name was read as
// that key.
TEST_F(GuiDispatcherTest, ValuesAreReadAsJsonWhateverTheyContain) {
  const FieldCase cases[] = {
      // A contact named "Number": the contact keeps its name and its number.
      {R"({"EventType":"create-contact","name":"Number","number":"2001","department":"name"})",
       "createContact(0|Number|2001|name||false|false|0)"},
      {R"({"EventType":"create-contact","name":"number","department":"Sales","number":"2001"})",
       "createContact(0|number|2001|Sales||false|false|0)"},
      // A display name that is the text of a key, before the real key.
      {R"({"EventType":"dial","Name":"Number","Number":"2001"})", "makeCall(2001|Number|false|)"},
      {R"({"EventType":"dial","Name":"Number","SessionUuid":"s1","Number":"2001"})", "makeCall(2001|Number|false|s1)"},
      {R"({"EventType":"hold","Note":"\"CallId\":\"wrong\"","CallId":"right"})", "holdCall(right)"},
      // Escaped quotes and backslashes are unescaped.
      {R"({"EventType":"create-contact","name":"Al \"Big\" O'Neil \\ Co","number":"1"})",
       "createContact(0|Al \"Big\" O'Neil \\ Co|1|||false|false|0)"},
      {R"({"EventType":"hangup","CallId":"a\/b\tc"})", "hangupCall(a/b\tc)"},
      // Unicode: escapes (a surrogate pair too) and raw UTF-8 alike.
      {R"({"EventType":"create-contact","name":"Jos\u00e9 \ud83d\ude00","number":"1","department":"Süd"})",
       "createContact(0|Jos\xc3\xa9 \xf0\x9f\x98\x80|1|S\xc3\xbc" "d||false|false|0)"},
      // The first occurrence wins, at the top level or inside Data.
      {R"({"EventType":"hold","CallId":"top","Data":{"CallId":"inner"}})", "holdCall(top)"},
      {R"({"EventType":"hold","Data":{"CallId":"inner"},"CallId":"top"})", "holdCall(inner)"},
      {R"({"EventType":"hold","CallId":"first","CallId":"second"})", "holdCall(first)"},
      // Deeper objects and other objects than Data are not searched.
      {R"({"EventType":"hold","Other":{"CallId":"x"},"Data":{"More":{"CallId":"y"}}})", "holdCall()"},
      {R"({"EventType":"hold","Data":{"CallId":"a"},"Data":{"CallId":"b"}})", "holdCall(a)"},
      // A text field that is no text or number reads as missing.
      {R"({"EventType":"merge-calls","CallId":"c1","UserList":["a","b"],"callIdList":"a,b"})", "mergeCalls(c1|a,b)"},
      {R"({"EventType":"hangup","CallId":null})", "hangupCall()"},
      {R"({"EventType":"hangup","CallId":true})", "hangupCall()"},
      {R"({"EventType":"dial","Number":2001.50})", "makeCall(2001.50||false|)"},
      // Booleans: true/false, also as the texts; nothing else.
      {R"({"EventType":"dial","Number":"1","isVideoCall":1})", "makeCall(1||false|)"},
      {R"({"EventType":"dial","Number":"1","isVideoCall":"True"})", "makeCall(1||false|)"},
      {R"({"EventType":"dial","Number":"1","isVideoCall":"true"})", "makeCall(1||true|)"},
      // The lower-case type key, at the top level or inside Data.
      {R"({"eventType":"hold","CallId":"abc"})", "holdCall(abc)"},
      {R"({"Data":{"eventType":"hold","CallId":"abc"}})", "holdCall(abc)"},
      // "EventType" wins over "eventType" wherever the two stand.
      {R"({"eventType":"unhold","Data":{"EventType":"hold"},"CallId":"c"})", "holdCall(c)"},
      // White space and line breaks between the tokens.
      {"{\n  \"EventType\" :\t\"hold\" ,\r\n \"CallId\" : \"c\"\n}\n", "holdCall(c)"},
  };
  // These messages are all accepted, even where a field has the wrong type: a text field then
  // reads as empty and a boolean as false. Only number fields make the dispatcher give up on a
  // call.
  for (const FieldCase& c : cases) {
    std::string call;
    EXPECT_TRUE(run(c.message, &call)) << c.message;
    EXPECT_EQ(call, c.call) << c.message;
  }
}

// A number field that does not convert: nothing is called, ERROR "CEF"
// with the operation's name, true.
TEST_F(GuiDispatcherTest, NumberFieldsThatDoNotConvertCallNothing) {
  struct Case {
    const char* message;
    const char* line;
  };
  // ids are held in 64 bits and level in 32, so 9223372036854775808 and 2147483648 are each one
  // past the upper limit. A number field that is present but null is an error, whereas an absent
  // one takes its default. The text " - 5" fails because of the blank between sign and digit.
  const Case cases[] = {
      {R"({"EventType":"set-vip","id":"abc","level":1})", "ERROR CEF: Exception in set-vip handler: id is not a number"},
      {R"({"EventType":"create-contact","name":"x","vipLevel":null})",
       "ERROR CEF: Exception in create-contact handler: vipLevel is not a number"},
      {R"({"EventType":"set-vip","id":1,"level":2147483648})",
       "ERROR CEF: Exception in set-vip handler: level is out of range"},
      {R"({"EventType":"delete-contact","id":"9223372036854775808"})",
       "ERROR CEF: Exception in delete-contact handler: id is out of range"},
      {R"({"EventType":"toggle-dss","id":18446744073709551615})",
       "ERROR CEF: Exception in toggle-dss handler: id is out of range"},
      {R"({"EventType":"toggle-favorite","id":1e300})",
       "ERROR CEF: Exception in toggle-favorite handler: id is out of range"},
      {R"({"EventType":"update-contact","id":[1],"name":"x"})",
       "ERROR CEF: Exception in update-contact handler: id is not a number"},
      {R"({"EventType":"load-cdr","limit":true})", "ERROR CEF: Exception in load-cdr handler: limit is not a number"},
      {R"({"EventType":"load-cdr","offset":" - 5"})", "ERROR CEF: Exception in load-cdr handler: offset is not a number"},
      {R"({"EventType":"switch-barge-mode","Mode":"two"})",
       "ERROR CEF: Exception in switch-barge-mode handler: Mode is not a number"},
  };
  for (const Case& c : cases) {
    std::string call;
    // The answer is still true, because the message type was recognised; only the log tells that
    // nothing was called.
    EXPECT_TRUE(run(c.message, &call)) << c.message;
    EXPECT_EQ(call, "") << c.message;
    // The lines logged since the mark are added to the failure text, so a mismatch in wording can
    // be seen directly.
    EXPECT_TRUE(log_->contains(c.line)) << c.message << "\n" << log_->joined();
  }
  // Within range, the ends included; signs and blanks before the digits.
  const FieldCase fine[] = {
      {R"({"EventType":"delete-contact","id":"-9223372036854775808"})", "deleteContact(-9223372036854775808)"},
      {R"({"EventType":"delete-contact","id":9223372036854775807})", "deleteContact(9223372036854775807)"},
      {R"({"EventType":"set-vip","id":" +4","level":"-2147483648"})", "setVipLevel(4|-2147483648)"},
      {R"({"EventType":"toggle-favorite","id":1e3})", "toggleFavorite(1000)"},
      {R"({"EventType":"toggle-favorite","id":-7.9})", "toggleFavorite(-7)"},
      {R"({"EventType":"load-cdr","limit":"5.5","offset":"\t3x"})", "loadCdr(||5|3)"},
  };
  // Both ends of the 64-bit range and the lower end of the 32-bit range must pass. JSON numbers
  // are cut toward zero, so -7.9 gives -7, and 1e3 gives 1000. In texts, reading stops at the
  // first character that is no digit: "5.5" gives 5, and a tab followed by "3x" gives 3.
  for (const FieldCase& c : fine) {
    std::string call;
    EXPECT_TRUE(run(c.message, &call)) << c.message;
    EXPECT_EQ(call, c.call) << c.message;
  }
}

TEST_F(GuiDispatcherTest, MessagesWithoutAUsableTypeAreRefusedWithTheirLogLine) {
  struct Case {
    std::string message;
    const char* line;  // null: no WARN/DEBUG line about the type
  };
  // The rows below keep only a pointer into this string, so it has to outlive the table.
  const std::string missing = "WARN NativeBridge: GUI message missing EventType";
  // There are three outcomes. A text that is no valid JSON object, or has no type key where one is
  // looked for, logs the WARN line. A type that is present but no text is refused without a line
  // about it. An unknown type logs the DEBUG line, and since names must match exactly, "Hold" and
  // "hold " with a trailing blank are unknown.
  const Case cases[] = {
      {"hello", missing.c_str()},
      {"", missing.c_str()},
      {R"({"CallId":"c1"})", missing.c_str()},
      {R"(["EventType","hold"])", missing.c_str()},
      {R"("EventType")", missing.c_str()},
      {R"({"EventType":"hold","CallId":"c1")", missing.c_str()},         // truncated
      {R"({"EventType":"hold"} {"EventType":"hold"})", missing.c_str()},  // trailing text
      {R"({"EventType":"hold",})", missing.c_str()},                      // trailing comma
      {R"({'EventType':'hold'})", missing.c_str()},
      {"{\"EventType\":\"ho\x01ld\"}", missing.c_str()},  // raw control character
      {"{\"EventType\":\"h\xffold\"}", missing.c_str()},  // not UTF-8
      {R"({"Other":{"EventType":"hold"}})", missing.c_str()},
      {R"({"EventType":7,"CallId":"hold"})", nullptr},
      {R"({"EventType":null})", nullptr},
      {R"({"EventType":{"x":"hold"}})", nullptr},
      {R"({"EventType":"Hold","CallId":"c1"})", "DEBUG NativeBridge: Unhandled GUI event type: Hold"},
      {R"({"EventType":"hold ","CallId":"c1"})", "DEBUG NativeBridge: Unhandled GUI event type: hold "},
      {R"({"EventType":""})", "DEBUG NativeBridge: Unhandled GUI event type: "},
  };
  for (const Case& c : cases) {
    std::string call;
    EXPECT_FALSE(run(c.message, &call)) << c.message;
    EXPECT_EQ(call, "") << c.message;
    if (c.line) {
      EXPECT_TRUE(log_->contains(c.line)) << c.message << "\n" << log_->joined();
    } else {
      // Only the "received" line may appear for these rows. rfind with position 0 tests for a
      // prefix: it gives 0 when the line starts with that text.
      for (const std::string& l : log_->sinceMark())
        EXPECT_EQ(l.rfind("DEBUG NativeBridge: GUI message received: ", 0), 0u) << c.message << ": " << l;
    }
  }
}

TEST_F(GuiDispatcherTest, TheReceivedLineShowsTheFirst200Bytes) {
  // The message is 532 bytes long, with 30 bytes before the first x, so the logged part ends after
  // 170 of the 500 x and has no closing quote.
  const std::string message = R"({"EventType":"hold","CallId":")" + std::string(500, 'x') + "\"}";
  EXPECT_TRUE(run(message));
  EXPECT_TRUE(log_->contains("DEBUG NativeBridge: GUI message received: " + message.substr(0, 200))) << log_->joined();
}

TEST_F(GuiDispatcherTest, AnOperationThatIsNotAvailableAnswersFalse) {
  // The operation is called and recorded as usual but answers false, and the dispatcher passes
  // that answer on. So false does not by itself mean that the message was not understood.
  ops_.available = false;
  std::string call;
  EXPECT_FALSE(run(R"({"EventType":"hold","CallId":"c1"})", &call));
  EXPECT_EQ(call, "holdCall(c1)");
}

// Only park-call and retrieve-parked-call catch their operation's
// exceptions.
TEST_F(GuiDispatcherTest, ParkAndRetrieveCatchTheirOperationsExceptions) {
  // Overrides just three operations. Two are guarded by the dispatcher and one, holdCall, is not,
  // which allows the comparison at the end of the test.
  struct Throwing : RecordingOperations {
    bool throwInt = false;
    bool parkCall(const std::string&, const std::string&) override {
      // An int has no message text, so it must take the "Unknown exception" path, unlike the
      // runtime_error below with its what() text.
      if (throwInt) throw 7;
      throw std::runtime_error("no slot");
    }
    bool retrieveParkedCall(const std::string&, const std::string&) override { throw std::runtime_error("gone"); }
    bool holdCall(const std::string&) override { throw std::runtime_error("hold failed"); }
  } ops;
  // This test calls the dispatcher directly with its own operations, so it has to set the mark
  // that run() would set. The one mark serves all the messages below, whose log lines differ from
  // each other.
  log_->mark();
  EXPECT_TRUE(dispatchGuiMessage(R"({"EventType":"park-call","CallId":"c"})", ops));
  EXPECT_TRUE(log_->contains("ERROR CEF: Exception in park-call handler: no slot")) << log_->joined();
  ops.throwInt = true;
  // Sent under the other accepted name, yet the log line is expected to say park-call: the handler
  // is logged under one name whichever was used.
  EXPECT_TRUE(dispatchGuiMessage(R"({"EventType":"send-park-call","CallId":"c"})", ops));
  EXPECT_TRUE(log_->contains("ERROR CEF: Unknown exception in park-call handler")) << log_->joined();
  EXPECT_TRUE(dispatchGuiMessage(R"({"EventType":"retrieve-parked-call","Number":"7"})", ops));
  EXPECT_TRUE(log_->contains("ERROR CEF: Exception in retrieve-parked-call handler: gone")) << log_->joined();
  // An exception from holdCall passes through the dispatcher, so whoever calls it has to be ready
  // for exceptions from operations.
  EXPECT_THROW(dispatchGuiMessage(R"({"EventType":"hold","CallId":"c"})", ops), std::runtime_error);
}

// Size and depth cost time in proportion, never the stack: the members of
// the top level and of Data are kept, nothing deeper is built.
TEST_F(GuiDispatcherTest, HugeAndDeeplyNestedTextsAreReadWhole) {
  std::string call;
  // Eight megabytes in a single value, which must arrive in the call complete and not cut short.
  const std::string longName(8 * 1024 * 1024, 'n');
  EXPECT_TRUE(run(R"({"EventType":"dial","Name":")" + longName + R"(","Number":"2001"})", &call));
  EXPECT_EQ(call, "makeCall(2001|" + longName + "|false|)");

  // Each round opens an object and an array, so the text is nested 400000 levels deep. A parser
  // that called itself once per level would run out of stack.
  const int depth = 200000;
  std::string nested = R"({"EventType":"hold","Data":{"Deep":)";
  // Every nested object carries a CallId of its own. The expected c9 shows that none of them was
  // taken, although all stand before the real one.
  for (int i = 0; i < depth; ++i) nested += R"({"CallId":"deep","a":[)";
  for (int i = 0; i < depth; ++i) nested += "]}";
  nested += R"(,"CallId":"c9"}})";
  EXPECT_TRUE(run(nested, &call));
  EXPECT_EQ(call, "holdCall(c9)");
  // The text breaks off at its very last character, so the refusal shows that the nesting is
  // followed to the end and not given up halfway.
  EXPECT_FALSE(run(nested.substr(0, nested.size() - 1), &call));  // one brace short

  // Here the size lies in the number of members: 200000 of them stand at the top level before the
  // one that is wanted, and none may push it out.
  std::string wide = R"({"EventType":"hold")";
  for (int i = 0; i < 200000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += R"(,"CallId":"last"})";
  EXPECT_TRUE(run(wide, &call));
  EXPECT_EQ(call, "holdCall(last)");
}

TEST_F(GuiDispatcherTest, TheTableHas38OperationsUnder60Names) {
  const auto table = addon::guiOperationTable();
  EXPECT_EQ(table.size(), 38u);
  std::set<std::string> names;
  size_t count = 0;
  for (const auto& row : table) {
    for (const char* n : row.accepted) {
      names.insert(n);
      ++count;
      // Each name reaches an operation.
      std::string call;
      // The message holds nothing but the type, so this also shows that every operation is called
      // with defaults when all its fields are missing.
      const bool result = run(std::string(R"({"EventType":")") + n + "\"}", &call);
      EXPECT_TRUE(result) << n;
      EXPECT_NE(call, "") << n;
    }
  }
  // count includes repeats and the set does not. Both being 60 proves that no name is listed
  // twice, in one row or across rows. A new operation or name means changing these numbers.
  EXPECT_EQ(count, 60u);
  EXPECT_EQ(names.size(), 60u);
}

TEST(ParseDecimalInteger, ReadsLeadingDigitsWithinTheWidth) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  // Leading blanks and one sign may come before the digits, and the digits must follow the sign
  // directly, so "+-1" and "- 1" fail. Reading stops at the first other character: "3.9" gives 3.
  // Both 32-bit limits pass and their neighbours fail. The 23-digit row does not fit into 64 bits
  // either, so comparing with the limits after a plain conversion would not be enough.
  const Case cases[] = {
      {"0", true, 0},          {"-0", true, 0},           {"  42", true, 42},      {"+7", true, 7},
      {"12abc", true, 12},     {"3.9", true, 3},          {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},                    {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"", false, 0},          {"abc", false, 0},         {"+-1", false, 0},       {"- 1", false, 0},
      {"null", false, 0},      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a parser that reported success without storing a value would be
    // noticed.
    int64_t v = -1;
    std::string error;
    // The limits are arguments and the result is 64 bits wide, so one function serves fields of
    // different widths.
    EXPECT_EQ(addon::parseDecimalInteger(c.text, INT32_MIN, INT32_MAX, &v, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      // A refusal has to come with a reason, which the dispatcher tests see again in their log
      // lines. What v holds after a refusal is not checked.
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(GuiMessageParse, KeepsOnlyTopLevelAndDataMembers) {
  // Members are kept as one flat list in the order of the text: Data itself comes first, directly
  // followed by its members b and c, and then the top level goes on with e and g. The keys d and f
  // lie one level deeper and must not appear.
  const GuiMessage m = GuiMessage::parse(R"({"a":1,"Data":{"b":"x","c":{"d":1}},"e":[{"f":2}],"g":null})");
  // Fatal on purpose of the checks below: they say nothing useful once the parse has failed.
  ASSERT_TRUE(m.isObject());
  std::vector<std::string> keys;
  for (const auto& member : m.members()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "Data", "b", "c", "e", "g"}));
  // An array and an object followed by more text both count as "no object", while blanks around
  // the object do no harm.
  EXPECT_FALSE(GuiMessage::parse("[]").isObject());
  EXPECT_FALSE(GuiMessage::parse("{} x").isObject());
  EXPECT_TRUE(GuiMessage::parse(" {} ").isObject());
  // An embedded NUL is part of the value.
  EXPECT_EQ(GuiMessage::parse(R"({"a":"x\u0000y"})").text("a"), std::string("x\0y", 3));
}

}  // namespace
