// Account registration: SipAccount and the engine's register, unregister and
// re-register operations with the registration-state reporting.
#include "engine/sip_account.h"

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "engine/sip_manager.h"
#include "engine/thread_registration.h"
#include "store/buddy_manager.h"
#include "sipstack/call.h"
#include "sipstack/error.h"

namespace engine {

namespace {

common::Logger& logger() { return common::Logger::getInstance(); }

std::string registrationHost(const common::SipConfig& c) { return c.server.empty() ? c.domain : c.server; }

// The display name as a quoted string: backslashes and double quotes escaped.
std::string quotedName(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

SipAccount::~SipAccount() {
  try {
    shutdown();
  } catch (const sipstack::Error&) {
    // The stack account is gone either way.
  }
}

void SipAccount::onRegState(sipstack::OnRegStateParam& prm) {
  bool active = false;
  try {
    active = getInfo().regIsActive;
  } catch (const sipstack::Error&) {
  }
  logger().info("SipAccount", std::string("Registration state changed: ") + (active ? "REGISTERED" : "UNREGISTERED") +
                                  " code=" + std::to_string(prm.code) + " reason=" + prm.reason);
  if (!prm.rdata.wholeMsg.empty())
    logger().logMultiline(common::kLogInfo, "SipAccount", "[RAW-SIP] Registration response:\n" + prm.rdata.wholeMsg);
  if (owner) owner->onRegState(active, prm.code);
}

void SipAccount::onIncomingCall(sipstack::OnIncomingCallParam& prm) {
  logger().info("SipAccount", "Incoming call: callId=" + std::to_string(prm.callId));
  if (!prm.rdata.wholeMsg.empty())
    logger().logMultiline(common::kLogInfo, "SipAccount", "[RAW-SIP] Incoming INVITE:\n" + prm.rdata.wholeMsg);
  else
    logger().info("SipAccount", "[RAW-SIP] Incoming INVITE: (rdata not available)");
  if (owner) {
    owner->onIncomingCall(*this, prm.callId, prm.rdata.wholeMsg);
    return;
  }
  // No engine to admit it: the INVITE still gets its final response.
  try {
    sipstack::Call refusal(*this, prm.callId);
    sipstack::CallOpParam op;
    op.statusCode = 500;
    refusal.hangup(op);
  } catch (const sipstack::Error& e) {
    logger().error("SipAccount", "Error refusing incoming call: " + e.info());
  }
}

sipstack::AccountConfig buildAccountConfig(const common::SipConfig& c, bool videoEnabled, int captureDeviceId,
                                           int renderDeviceId) {
  const std::string host = registrationHost(c);
  sipstack::AccountConfig acc;
  const std::string aor = "sip:" + c.username + "@" + host;
  acc.idUri = c.displayName.empty() ? aor : quotedName(c.displayName) + " <" + aor + ">";
  acc.regConfig.registrarUri = "sip:" + host;
  acc.regConfig.timeoutSec = static_cast<unsigned>(c.registrationTimeout);
  acc.regConfig.retryIntervalSec = static_cast<unsigned>(c.reRegistrationInterval);
  acc.regConfig.firstRetryIntervalSec = 30;
  acc.regConfig.randomRetryIntervalSec = 5;
  acc.regConfig.delayBeforeRefreshSec = 15;
  acc.regConfig.dropCallsOnFail = true;
  acc.sipConfig.authCreds.emplace_back("digest", "*", c.username, 0, c.password);
  acc.sipConfig.proxies.push_back(c.proxy.empty() ? aor + ";transport=" + c.transport : c.proxy);
  acc.natConfig.iceEnabled = c.iceEnabled;
  acc.mediaConfig.srtpUse = c.srtpUse;
  acc.mediaConfig.srtpSecureSignaling = 0;
  acc.videoConfig.autoShowIncoming = videoEnabled && renderDeviceId >= 0;
  acc.videoConfig.autoTransmitOutgoing = videoEnabled && captureDeviceId >= 0;
  if (captureDeviceId >= 0) acc.videoConfig.defaultCaptureDevice = captureDeviceId;
  if (renderDeviceId >= 0) acc.videoConfig.defaultRenderDevice = renderDeviceId;
  return acc;
}

// ---- SipManager's account operations ----

void SipManager::setEventExtension(const std::string& extension) {
  common::LockGuard<common::Mutex> lock(extensionMutex_);
  eventExtension_ = extension;
}

std::string SipManager::eventExtension() {
  common::LockGuard<common::Mutex> lock(extensionMutex_);
  return eventExtension_;
}

void SipManager::copyAccountSettings(common::SipConfig& target, const common::SipConfig& source) {
  if (&target == &source) return;
  target.server = source.server;
  target.port = source.port;
  target.username = source.username;
  target.password = source.password;
  target.transport = source.transport;
  target.proxy = source.proxy;
  target.domain = source.domain;
  target.registrationTimeout = source.registrationTimeout;
  target.reRegistrationInterval = source.reRegistrationInterval;
  target.autoAnswer = source.autoAnswer;
  target.singleCallMode = source.singleCallMode;
  target.iceEnabled = source.iceEnabled;
  target.srtpUse = source.srtpUse;
  target.displayName = source.displayName;
}

sipstack::AccountConfig SipManager::accountConfigFor(const common::SipConfig& settings) const {
  return buildAccountConfig(settings, config.videoEnabled, captureDeviceId, renderDeviceId);
}

bool SipManager::registerAccount(const common::SipConfig& settings) {
  common::LockGuard<common::RecursiveMutex> life(lifecycleMutex);
  sipstack::AccountConfig acc;
  try {
    // Settings the stack would refuse leave the current account and settings
    // as they are.
    acc = accountConfigFor(settings);
    sipstack::Account::checkConfig(acc);
  } catch (const sipstack::Error& e) {
    logger().error("SipManager", "SIP registration failed: " + e.info());
    return false;
  }
  // The old account is withdrawn from new calls first; channelMutex is not
  // held while it goes, so that an INVITE already on its way to it is
  // answered (refused) instead of waiting for this thread.
  std::unique_ptr<SipAccount> old;
  {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    copyAccountSettings(config, settings);
    callAccount_ = nullptr;
    old = std::move(account);
  }
  setEventExtension(config.username);
  auto& buddies = store::BuddyManager::getInstance();
  store::BuddyManager::setThreadRegistrar(&registerPjThread);
  const std::string presenceDomain = settings.domain.empty() ? settings.server : settings.domain;
  try {
    // Busy-lamp subscriptions of the old account end before it does.
    buddies.accountReplaced(nullptr, presenceDomain);
    // Sends its un-REGISTER; the answer is not waited for.
    old.reset();
    account = std::make_unique<SipAccount>();
    account->owner = this;
    buddies.accountReplaced(account.get(), presenceDomain);
    {
      common::LockGuard<common::RecursiveMutex> lock(channelMutex);
      callAccount_ = account.get();
    }
    account->create(acc, false);
    logger().info("SipManager",
                  "SIP registration initiated for " + settings.username + "@" + registrationHost(settings));
    return true;
  } catch (const sipstack::Error& e) {
    // The new account stays the current one, but takes no calls.
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    callAccount_ = nullptr;
    logger().error("SipManager", "SIP registration failed: " + e.info());
    return false;
  }
}

void SipManager::unregister() {
  common::LockGuard<common::RecursiveMutex> life(lifecycleMutex);
  if (!account) return;
  {
    common::LockGuard<common::RecursiveMutex> lock(channelMutex);
    callAccount_ = nullptr;
  }
  store::BuddyManager::getInstance().accountReplaced(nullptr, "");
  try {
    // Account::shutdown sends the un-REGISTER itself (and answers its
    // challenge later, on the stack's loop) without waiting for the
    // registrar. Stopping the registration first would remove the
    // credentials before the challenge of the un-REGISTER arrives.
    account->shutdown();
    account.reset();
    registered = false;
  } catch (const sipstack::Error& e) {
    logger().error("SipManager", "Error unregistering: " + e.info());
  }
}

void SipManager::forceReRegistration() {
  common::LockGuard<common::RecursiveMutex> life(lifecycleMutex);
  if (!account) return;
  try {
    account->setRegistration(true);
    logger().info("SipManager", "Forced re-registration");
  } catch (const sipstack::Error& e) {
    logger().error("SipManager", "Re-registration error: " + e.info());
  }
}

void SipManager::onRegState(bool isRegistered, int statusCode) {
  registered = isRegistered;
  logger().info("SipManager", std::string("Registration state: ") + (isRegistered ? "Registered" : "Unregistered") +
                                  " (code=" + std::to_string(statusCode) + ")");
  const common::JsonBuilder data = common::JsonBuilder()
                                       .set("isRegistered", isRegistered)
                                       .set("statusCode", int32_t{statusCode})
                                       .set("extension", eventExtension());
  auto& buddies = store::BuddyManager::getInstance();
  // The presence domain is in place before the page hears of the
  // registration: a busy-lamp key it adds on that event is not refused.
  if (isRegistered) buddies.applyAccountDomain();
  common::EventSystem::getInstance().emit("registration-state", data);
  if (isRegistered) {
    buddies.subscribeAllBuddies();
    return;
  }
  if (statusCode >= 400) common::EventSystem::getInstance().emit("registration-failed", data);
  buddies.unsubscribeAllBuddies();
}

}  // namespace engine
