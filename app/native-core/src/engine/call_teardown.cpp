// Call state changes and teardown.
#include "engine/active_call.h"
#include "engine/sip_manager.h"

namespace engine {

void SipManager::onCallState(int index, const std::string& callId, int state, int lastStatusCode,
                             const std::string& remoteNumber, const std::string& remoteName,
                             const std::string& rawMessage) {
  (void)index;
  (void)callId;
  (void)state;
  (void)lastStatusCode;
  (void)remoteNumber;
  (void)remoteName;
  (void)rawMessage;
}

void SipManager::onInviteTsxTerminal(int index, int statusCode) {
  (void)index;
  (void)statusCode;
}

void SipManager::onCallMediaState(int index, int audioStatus) {
  (void)index;
  (void)audioStatus;
}

void SipManager::handleVideoMediaState(int index, bool started, int windowId) {
  (void)index;
  (void)started;
  (void)windowId;
}

void SipManager::onCallReplaced(int index, int newCallId, const std::string& remoteNumber,
                                const std::string& remoteName) {
  (void)index;
  (void)newCallId;
  (void)remoteNumber;
  (void)remoteName;
}

}  // namespace engine
