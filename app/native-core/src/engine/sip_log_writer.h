// Feeds the SIP stack's own log into the component logger ("SIPLog", which
// writes sip.log). Each engine start hands a new one to the stack, which owns
// and deletes it. Called on any stack thread; the stack serialises calls.
#pragma once

#include "sipstack/endpoint.h"

namespace engine {

class SipLogWriter : public sipstack::LogWriter {
 public:
  ~SipLogWriter() override = default;
  void write(const sipstack::LogEntry& entry) override;
};

}  // namespace engine
