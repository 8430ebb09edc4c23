// The engine's SIP account: receives the stack's registration and
// incoming-call callbacks (on stack callback threads) and hands them to the
// engine. Deleting it shuts the stack account down first.
#pragma once

#include "common/sip_config.h"
#include "sipstack/account.h"

namespace engine {

class SipManager;

class SipAccount : public sipstack::Account {
 public:
  SipAccount() = default;
  ~SipAccount() override;

  void onRegState(sipstack::OnRegStateParam& prm) override;
  void onIncomingCall(sipstack::OnIncomingCallParam& prm) override;

  // Set right after construction; while null the callbacks only log.
  SipManager* owner = nullptr;
};

// The account configuration of a registration (identity, registrar, route,
// timers, credentials, media and video defaults). videoEnabled is the
// engine's own setting from initialize, not the registration's.
sipstack::AccountConfig buildAccountConfig(const common::SipConfig& config, bool videoEnabled, int captureDeviceId,
                                           int renderDeviceId);

}  // namespace engine
