// A SIP account: identity, registration, incoming calls.
//
// Threads: methods may be called from any application thread. onRegState and
// onIncomingCall run on the stack's callback thread, holding no stack lock;
// they may call any stack method. Deleting an Account stops all later
// callbacks and waits (bounded, 3 s) for one running on another thread.
#pragma once

#include <string>
#include <vector>

#include "sipstack/error.h"
#include "sipstack/types.h"

namespace sipstack {

struct AuthCredInfo {
  std::string scheme = "digest";
  std::string realm = "*";       // "*" answers any realm
  std::string username;
  int dataType = 0;              // 0: plain password (the only kind supported)
  std::string data;              // the password; never logged

  AuthCredInfo() = default;
  AuthCredInfo(std::string s, std::string r, std::string u, int t, std::string d)
      : scheme(std::move(s)), realm(std::move(r)), username(std::move(u)), dataType(t), data(std::move(d)) {}
};
using AuthCredInfoVector = std::vector<AuthCredInfo>;

struct AccountRegConfig {
  std::string registrarUri;           // empty: no registration
  bool registerOnAdd = true;
  SipHeaderVector headers;
  unsigned timeoutSec = 300;          // Expires of REGISTER
  unsigned retryIntervalSec = 300;    // retry after a failure; 0: no retry
  unsigned firstRetryIntervalSec = 0; // first retry; 0: retryIntervalSec
  unsigned randomRetryIntervalSec = 10;
  unsigned delayBeforeRefreshSec = 5;
  bool dropCallsOnFail = false;
  unsigned unregWaitMsec = 4000;      // not used: Account::shutdown does not wait, and the
                                      // stack's shutdown waits at most 4 s for un-REGISTERs
};

struct AccountSipConfig {
  AuthCredInfoVector authCreds;
  StringVector proxies;               // pre-loaded route (";lr" added); also used for REGISTER
  std::string contactForced;
  std::string contactParams;
};

struct AccountCallConfig {
  int holdType = 0;                   // RFC 3264 hold
};

struct AccountNatConfig {
  bool iceEnabled = false;            // ICE is not available: true is refused
  int sipStunUse = 0;
  int mediaStunUse = 0;
};

struct AccountMediaConfig {
  int srtpUse = PJMEDIA_SRTP_DISABLED; // SRTP is not available: anything else is refused
  int srtpSecureSignaling = 1;         // only meaningful with SRTP
};

struct AccountVideoConfig {
  bool autoShowIncoming = false;
  bool autoTransmitOutgoing = false;
  int defaultCaptureDevice = -1;
  int defaultRenderDevice = -2;
};

struct AccountConfig {
  int priority = 0;
  std::string idUri;                  // e.g. "\"Agent\" <sip:1001@example.com>"
  AccountRegConfig regConfig;
  AccountSipConfig sipConfig;
  AccountCallConfig callConfig;
  AccountNatConfig natConfig;
  AccountMediaConfig mediaConfig;
  AccountVideoConfig videoConfig;
};

struct AccountInfo {
  int id = -1;
  bool isDefault = false;
  std::string uri;
  bool regIsConfigured = false;
  bool regIsActive = false;
  int regExpiresSec = 0;
  int regStatus = 0;                  // last SIP status of registration
  std::string regStatusText;
  int regLastErr = 0;
  bool onlineStatus = false;
  std::string onlineStatusText;
};

struct OnRegStateParam {
  int status = 0;                     // 0, or a stack status when no response came
  int code = 0;                       // SIP status code of the response; 408 or 503 when none came.
                                      // Inactive with a 2xx: the registrar kept no binding.
  std::string reason;
  SipRxData rdata;                    // the REGISTER response, when one came
  int expiration = 0;
};

struct OnIncomingCallParam {
  int callId = -1;
  SipRxData rdata;                    // the INVITE as received
};

class Account {
 public:
  Account();
  virtual ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Adds the account to the stack and starts registering (registerOnAdd).
  void create(const AccountConfig& cfg, bool makeDefault = false);
  // Throws the Error that create() would throw for settings it refuses
  // (identity, registrar and proxy URIs, headers, unsupported features),
  // without touching the stack: lets a caller keep its current account.
  static void checkConfig(const AccountConfig& cfg);
  // Sends the un-REGISTER and removes the account without waiting for the
  // registrar's answer (the un-REGISTER and its challenge finish on their
  // own; the stack's shutdown waits for them, bounded). Callbacks stop; one
  // running on another thread is waited for (bounded, 3 s). An INVITE that
  // had not reached onIncomingCall yet is refused with 480.
  void shutdown();
  bool isValid() const;
  int getId() const { return id_; }
  AccountInfo getInfo() const;
  // true: REGISTER now (and keep refreshing); false: un-REGISTER.
  void setRegistration(bool renew);

  virtual void onIncomingCall(OnIncomingCallParam& prm) { (void)prm; }
  virtual void onRegState(OnRegStateParam& prm) { (void)prm; }

 private:
  int id_ = -1;
};

}  // namespace sipstack
