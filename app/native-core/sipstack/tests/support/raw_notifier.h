// Two raw peers built on RawSipPeer for presence tests and benchmarks:
// - RawNotifier, a presence server that takes one buddy's SUBSCRIBE and then
//   sends whatever NOTIFY it is given in that dialog (UDP: on its socket;
//   TCP: on the connection the stack opens to it, or a new one to the stack
//   when that one is closed). Later SUBSCRIBEs (refresh, un-SUBSCRIBE) are
//   answered 200; the answers its NOTIFYs get are recorded by CSeq.
// - OptionsProbe, which times how long the stack takes to answer an OPTIONS.
//
// One thread at a time each.
#pragma once

#include <map>
#include <string>

#include "raw_sip_peer.h"

namespace sipstack::testing {

class RawNotifier {
 public:
  RawNotifier(RawSipPeer::Transport transport, int stackPort);

  // The presence URI that leads the stack here (with ";transport=tcp" on TCP).
  std::string uri() const;
  // Waits for the SUBSCRIBE that opens the dialog and answers it 200.
  bool takeSubscription(int timeoutMs = 5000);
  // Sends one NOTIFY (application/pidf+xml when body is not empty) and
  // returns its CSeq; 0 when it could not be sent. Over TCP, what came
  // meanwhile is read first (pump) and a closed connection replaced.
  int notify(const std::string& body, const std::string& state = "active;expires=600");
  // Reads for up to ms (or until the NOTIFY `until` is answered): answers
  // to NOTIFYs are recorded, SUBSCRIBEs answered.
  void pump(int ms, int until = 0);
  // The answer a NOTIFY got (0: none so far); waitAnswer waits up to ms.
  int answer(int cseq) const;
  int waitAnswer(int cseq, int ms);
  // The answer of every NOTIFY answered so far, by CSeq.
  const std::map<int, int>& answers() const { return answers_; }
  int subscribes() const { return subscribes_; }
  int lastCseq() const { return cseq_; }

 private:
  void answerSubscribe(const std::string& subscribe);

  RawSipPeer peer_;
  int stackPort_;
  int listenPort_ = 0;
  std::string callId_, subscriberFrom_, subscriberContact_;
  int cseq_ = 0;
  int subscribes_ = 0;
  std::map<int, int> answers_;  // CSeq -> status of its answer
};

class OptionsProbe {
 public:
  OptionsProbe(RawSipPeer::Transport transport, int stackPort);
  // Milliseconds from sending an OPTIONS to its 200; -1 when none came
  // within timeoutMs.
  int roundTripMs(int timeoutMs);

 private:
  RawSipPeer peer_;
  int sent_ = 0;
};

}  // namespace sipstack::testing
