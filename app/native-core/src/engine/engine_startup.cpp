// SipManager::initialize: creates, configures and starts the SIP stack, then
// brings up the sound devices, the device monitor and the channel table.
#include <memory>
#include <vector>

#include "common/logger.h"
#include "engine/setting_limits.h"
#include "engine/sip_log_writer.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"
#include "sipstack/media.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";

common::Logger& logger() { return common::Logger::getInstance(); }

// Matches exact lower-case names; any other text, "TLS" included, gives UDP.
sipstack::pjsip_transport_type_e transportType(const std::string& transport) {
  if (transport == "tls") return sipstack::PJSIP_TRANSPORT_TLS;
  if (transport == "tcp") return sipstack::PJSIP_TRANSPORT_TCP;
  return sipstack::PJSIP_TRANSPORT_UDP;
}

// The names of the settings in which two records differ.
std::vector<std::string> differingSettings(const common::SipConfig& a, const common::SipConfig& b) {
  // Collects field names and never values, so a changed password shows up in the log only as the
  // word "password". The list is kept by hand: a setting not named here is never reported as
  // ignored.
  std::vector<std::string> out;
// #field turns the member's name into the text that is pushed.
#define ORV_CMP(field) \
  if (!(a.field == b.field)) out.push_back(#field);
  ORV_CMP(server) ORV_CMP(port) ORV_CMP(username) ORV_CMP(password) ORV_CMP(transport) ORV_CMP(proxy)
  ORV_CMP(domain) ORV_CMP(localPort) ORV_CMP(registrationTimeout) ORV_CMP(reRegistrationInterval)
  ORV_CMP(echoCancel) ORV_CMP(ecTailLen) ORV_CMP(echoCanceller) ORV_CMP(vad) ORV_CMP(microphoneDevice)
  ORV_CMP(speakerDevice) ORV_CMP(speakerVolume) ORV_CMP(microphoneTxLevelOverride) ORV_CMP(microphoneTxLevel)
  ORV_CMP(localCallRecordingEnabled) ORV_CMP(localCallRecordingDir) ORV_CMP(mediaThreadCnt)
  ORV_CMP(mediaThreadCntGiven) ORV_CMP(mediaClockRate) ORV_CMP(mediaSndClockRate) ORV_CMP(mediaSndClockRateGiven)
  ORV_CMP(mediaSndUseSwClock) ORV_CMP(mediaSndUseSwClockGiven) ORV_CMP(mediaChannelCount)
  ORV_CMP(mediaAudioFramePtime) ORV_CMP(mediaSndAutoCloseTime) ORV_CMP(mediaSndAutoCloseTimeGiven)
  ORV_CMP(mediaQuality) ORV_CMP(mediaQualityGiven) ORV_CMP(mediaSndRecLatency) ORV_CMP(mediaSndRecLatencyGiven)
  ORV_CMP(mediaSndPlayLatency) ORV_CMP(mediaSndPlayLatencyGiven) ORV_CMP(mediaJbInit) ORV_CMP(mediaJbInitGiven)
  ORV_CMP(mediaJbMinPre) ORV_CMP(mediaJbMinPreGiven) ORV_CMP(mediaJbMaxPre) ORV_CMP(mediaJbMaxPreGiven)
  ORV_CMP(mediaJbMax) ORV_CMP(mediaJbMaxGiven) ORV_CMP(autoAnswer) ORV_CMP(singleCallMode) ORV_CMP(iceEnabled)
  ORV_CMP(srtpUse) ORV_CMP(displayName) ORV_CMP(sipLogLevel) ORV_CMP(incomingRingEnabled)
  ORV_CMP(incomingRingSource) ORV_CMP(incomingRingCustomFilePath) ORV_CMP(incomingRingBuiltinProfile)
  ORV_CMP(incomingRingVolume) ORV_CMP(incomingRingFallback) ORV_CMP(incomingRingValidateAtStartup)
  ORV_CMP(videoEnabled) ORV_CMP(preferredVideoCodec) ORV_CMP(videoFps) ORV_CMP(videoWidth) ORV_CMP(videoHeight)
#undef ORV_CMP
  return out;
}

}  // namespace

// Translates a setting into the stack's code, by exact name. An unknown or empty name gives the
// WebRTC AEC3 code and sets the flag, so the caller can tell a fallback from a real choice. The
// flag pointer may be null.
unsigned echoCancellerCode(const std::string& name, bool* unknown) {
  if (unknown) *unknown = false;
  if (name == "default") return sipstack::kEchoDefault;
  if (name == "speex") return sipstack::kEchoSpeex;
  if (name == "simple") return sipstack::kEchoSimple;
  if (name == "webrtc") return sipstack::kEchoWebRtc;
  if (name == "webrtc_aec3" || name == "aec3") return sipstack::kEchoWebRtcAec3;
  if (unknown) *unknown = true;
  return sipstack::kEchoWebRtcAec3;
}

// Asks whether the stack can run this canceller with the given format. It needs a created stack
// and answers false without one; an exception also counts as not available.
bool SipManager::probeEchoCanceller(unsigned algorithm, unsigned clockRate, unsigned channelCount,
                                    unsigned samplesPerFrame, unsigned tailMs) {
  if (endpoint.libGetState() == sipstack::PJSUA_STATE_NULL) return false;
  try {
    return sipstack::echoCancellerProbe(algorithm, clockRate, channelCount, samplesPerFrame, tailMs);
  } catch (...) {
    return false;
  }
}

// Copies the media settings into the stack's configuration. A setting with a Given flag is written
// only when the flag is set, so the stack's own default stays in force for the others.
void SipManager::buildEndpointConfig(sipstack::EpConfig& ep) {
  const common::SipConfig& c = config;
  sipstack::MediaConfig& m = ep.medConfig;
  if (c.mediaThreadCntGiven) ep.uaConfig.threadCnt = static_cast<unsigned>(c.mediaThreadCnt);
  ep.uaConfig.mainThreadOnly = false;
  m.clockRate = static_cast<unsigned>(c.mediaClockRate);
  if (c.mediaSndClockRateGiven) m.sndClockRate = static_cast<unsigned>(c.mediaSndClockRate);
  if (c.mediaSndUseSwClockGiven) m.sndUseSwClock = c.mediaSndUseSwClock;
  m.channelCount = static_cast<unsigned>(c.mediaChannelCount);
  m.audioFramePtime = static_cast<unsigned>(c.mediaAudioFramePtime);
  if (c.mediaSndAutoCloseTimeGiven) m.sndAutoCloseTime = c.mediaSndAutoCloseTime;
  if (c.mediaQualityGiven) m.quality = static_cast<unsigned>(c.mediaQuality);
  if (c.mediaSndRecLatencyGiven) m.sndRecLatency = static_cast<unsigned>(c.mediaSndRecLatency);
  if (c.mediaSndPlayLatencyGiven) m.sndPlayLatency = static_cast<unsigned>(c.mediaSndPlayLatency);
  if (c.mediaJbInitGiven) m.jbInit = c.mediaJbInit;
  if (c.mediaJbMinPreGiven) m.jbMinPre = c.mediaJbMinPre;
  if (c.mediaJbMaxPreGiven) m.jbMaxPre = c.mediaJbMaxPre;
  if (c.mediaJbMaxGiven) m.jbMax = c.mediaJbMax;
  // The stack's switch is the negative of ours: vad true means noVad false.
  m.noVad = !c.vad;
}

// Picks a canceller that passes a probe with the configured audio format. Only WebRTC AEC3 has a
// second choice, plain WebRTC; for any other canceller a failed probe goes straight to the
// warning. initialize() calls this after libCreate(), because the probe fails without a stack.
void SipManager::chooseEchoCanceller(sipstack::EpConfig& ep) {
  const common::SipConfig& c = config;
  bool unknown = false;
  unsigned code = echoCancellerCode(c.echoCanceller, &unknown);
  if (unknown) logger().warn(kComponent, "Unknown echoCanceller '" + c.echoCanceller + "' — falling back to webrtc_aec3");
  const unsigned clockRate = static_cast<unsigned>(c.mediaClockRate);
  const unsigned channels = static_cast<unsigned>(c.mediaChannelCount);
  // Multiplied before divided, to keep the fraction until the end: 20 ms at 16000 Hz on one
  // channel is 20 * 16000 / 1000 = 320 samples, and 640 on two. At 11025 Hz the integer division
  // cuts 220.5 to 220.
  const unsigned samplesPerFrame = channels * (static_cast<unsigned>(c.mediaAudioFramePtime) * clockRate / 1000u);
  const unsigned tail = static_cast<unsigned>(c.ecTailLen);
  bool ok = probeEchoCanceller(code, clockRate, channels, samplesPerFrame, tail);
  // An unknown name ends up here too, since it was translated to the AEC3 code above.
  if (!ok && code == sipstack::kEchoWebRtcAec3) {
    logger().warn(kComponent, "EC backend 'webrtc_aec3' unavailable — falling back to 'webrtc'");
    code = sipstack::kEchoWebRtc;
    ok = probeEchoCanceller(code, clockRate, channels, samplesPerFrame, tail);
  }
  if (ok) {
    ep.medConfig.ecOptions = code;
    ep.medConfig.ecTailLen = tail;
    logger().info(kComponent, "Echo canceller active: algo=" + std::to_string(code) +
                                  ", tailLen=" + std::to_string(c.ecTailLen) + "ms)");
  } else {
    logger().warn(kComponent, "No compiled EC backend available ('" + c.echoCanceller +
                                  "') — continuing without echo cancellation");
  }
}

void SipManager::logMediaConfig() {
  const common::SipConfig& c = config;
  // Three states: "1" and "0" are settings that were given, "omit" marks one that was left to the
  // stack.
  const std::string swClock = c.mediaSndUseSwClockGiven ? (c.mediaSndUseSwClock ? "1" : "0") : "omit";
  logger().info(kComponent,
                "PJSIP media config: threadCnt=" + formatOptionalInt(c.mediaThreadCntGiven, c.mediaThreadCnt) +
                    " clockRate=" + std::to_string(c.mediaClockRate) +
                    " sndClockRate=" + formatOptionalInt(c.mediaSndClockRateGiven, c.mediaSndClockRate) +
                    " sndUseSwClock=" + swClock + " channelCount=" + std::to_string(c.mediaChannelCount) +
                    " ptime=" + std::to_string(c.mediaAudioFramePtime) +
                    " sndAutoClose=" + formatOptionalInt(c.mediaSndAutoCloseTimeGiven, c.mediaSndAutoCloseTime) +
                    " quality=" + formatOptionalInt(c.mediaQualityGiven, c.mediaQuality) +
                    " sndRecLatency=" + formatOptionalInt(c.mediaSndRecLatencyGiven, c.mediaSndRecLatency) +
                    " sndPlayLatency=" + formatOptionalInt(c.mediaSndPlayLatencyGiven, c.mediaSndPlayLatency) +
                    " jbInit=" + formatOptionalInt(c.mediaJbInitGiven, c.mediaJbInit) +
                    " jbMinPre=" + formatOptionalInt(c.mediaJbMinPreGiven, c.mediaJbMinPre) +
                    " jbMaxPre=" + formatOptionalInt(c.mediaJbMaxPreGiven, c.mediaJbMaxPre) +
                    " jbMax=" + formatOptionalInt(c.mediaJbMaxGiven, c.mediaJbMax) +
                    " localRecording=" + (c.localCallRecordingEnabled ? "on" : "off"));
}

// Only writes to the log. A custom ring file that fails its check here neither stops the start nor
// changes the settings.
void SipManager::reportRingSettings() {
  const common::SipConfig& c = config;
  if (!c.incomingRingEnabled) {
    logger().info(kComponent, "Incoming ring: disabled (silent, visual notification only)");
  } else if (c.incomingRingSource == "custom") {
    const std::string& path = c.incomingRingCustomFilePath;
    if (c.incomingRingValidateAtStartup) {
      std::string reason;
      if (media::validateCustomRingWav(path, reason)) {
        logger().info(kComponent, "Incoming ring: custom WAV validated OK (" + path + ")");
      } else {
        logger().warn(kComponent, "Incoming ring: custom WAV '" + path + "' failed startup validation (" + reason +
                                      ") — will fall back to '" + c.incomingRingFallback + "' at ring time");
      }
    } else {
      logger().info(kComponent, "Incoming ring: custom WAV configured (" + path + "), startup validation skipped");
    }
  } else {
    logger().info(kComponent, "Incoming ring: builtin (" + c.incomingRingBuiltinProfile + ")");
  }
}

void SipManager::logIgnoredSettings(const common::SipConfig& offered) {
  // config is what the running engine was started with, so these are the settings that the caller
  // asked for and does not get.
  const std::vector<std::string> changed = differingSettings(config, offered);
  if (changed.empty()) return;
  std::string names;
  for (const std::string& n : changed) names += (names.empty() ? "" : ", ") + n;
  logger().warn(kComponent, "Already initialized: new settings ignored (" + names +
                                "); shut down first to apply them");
}

// Starts the engine, or returns true without applying anything when it already runs.
// lifecycleMutex is taken before channelMutex; shutdown() holds lifecycleMutex for its whole run,
// so a start and a stop never overlap. Any exception inside the start leads to one common clean-up
// at the end, which leaves initialized false so that the caller can try again.
bool SipManager::initialize(const common::SipConfig& newConfig) {
  common::LockGuard<common::RecursiveMutex> life(lifecycleMutex);
  if (!initialized.load()) {
    // A setting the stack cannot take stops the start before anything exists.
    const std::vector<std::string> refused = startupSettingErrors(newConfig);
    for (const std::string& text : refused) logger().error(kComponent, "PJSIP initialization failed: " + text);
    if (!refused.empty()) return false;
  }
  // The device settings take the sound-device lock, which is never taken
  // under channelMutex. Start and stop are serialised by lifecycleMutex, and
  // the monitor is not running while the engine is stopped.
  if (!initialized.load()) audio_.attach(media::makeStackAudioBackend(), newConfig);
  common::LockGuard<common::RecursiveMutex> lock(channelMutex);
  shuttingDown = false;
  if (initialized.load()) {
    logger().warn(kComponent, "Already initialized");
    logIgnoredSettings(newConfig);
    return true;
  }
  // Stored before the helpers below run, because they read the member and not the argument.
  config = newConfig;
  setEventExtension(config.username);
  logger().info(kComponent, "Initializing PJSIP engine");

  std::unique_ptr<SipLogWriter> writer;
  bool writerHandedOver = false;
  try {
    // A stack left from a failed start is destroyed before a new one is made.
    if (endpoint.libGetState() != sipstack::PJSUA_STATE_NULL) endpoint.libDestroy();
    endpoint.libCreate();
    noteStackCreated();
    registerPjThread();

    sipstack::EpConfig ep;
    buildEndpointConfig(ep);
    if (config.echoCancel) chooseEchoCanceller(ep);
    ep.medConfig.audioFramePtime = static_cast<unsigned>(config.mediaAudioFramePtime);
    ep.medConfig.noVad = !config.vad;
    // Held by a local pointer at first, so that an exception before the handover still frees it.
    // The endpoint configuration gets only the raw pointer.
    writer = std::make_unique<SipLogWriter>();
    ep.logConfig.writer = writer.get();
    ep.logConfig.level = static_cast<unsigned>(config.sipLogLevel);
    ep.logConfig.consoleLevel = static_cast<unsigned>(config.sipLogLevel);
    logger().info(kComponent, "PJSIP log level set to: " + std::to_string(config.sipLogLevel));
    logMediaConfig();

    writerHandedOver = true;  // the stack owns the writer from here on, also when libInit fails
    // Released before libInit() and not after it: if libInit() threw while the pointer still owned
    // the writer, the writer would be freed both here and by the stack.
    writer.release();
    endpoint.libInit(ep);

    sipstack::TransportConfig tcfg;
    tcfg.port = static_cast<unsigned>(config.localPort);
    endpoint.transportCreate(transportType(config.transport), tcfg);

    StackCodecTarget codecs;
    // Starts from the member values, because a codec name is recorded only while the field is
    // empty: a name kept from an earlier start survives this one. The results are copied back
    // after the call.
    VideoCodecState video{activeVideoCodecCount, activeVideoCodec};
    // Runs after libInit(), which makes the codec table available, and before libStart(). Stack
    // errors are logged inside it, so a codec problem does not stop the start.
    configureCodecs(codecs, config, video);
    activeVideoCodecCount = video.activeVideoCodecCount;
    activeVideoCodec = video.activeVideoCodec;

    endpoint.libStart();
    logger().info(kComponent, "PJSIP engine started");

    audio_.initAudioDevices();
    audio_.ensureSoundDevice();
    if (config.videoEnabled)
      enumerateVideoDevices();
    else
      logger().info(kComponent, "Video disabled in config — skipping video device enumeration");
    runVideoPreflight();
    audio_.startAudioDeviceMonitor();
    // The table is reset before initialized is set, so no call that waits for that flag meets old
    // channels.
    resetChannels();
    reportRingSettings();
    // Set last, since other threads take it to mean that the engine is usable. A throw in any step
    // above leaves it false.
    initialized = true;
    logger().info(kComponent, "SIP Manager initialized successfully");
    return true;
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "PJSIP initialization failed: " + e.info());
  } catch (const std::exception& e) {
    // No memory or no thread: the partly started stack goes the same way.
    logger().error(kComponent, std::string("PJSIP initialization failed: ") + e.what());
  }
  // Needed only when the failure came before the handover; afterwards the stack owns the writer
  // and the local pointer is already empty.
  if (!writerHandedOver) writer.reset();
  // The monitor may already be running when a later step throws, so it is stopped before the stack
  // it works with is destroyed.
  audio_.stopAudioDeviceMonitor();
  try {
    // A failure before or inside libCreate() may leave no stack, and then there is nothing to
    // destroy. Errors from the destruction are only logged, as the start has failed already.
    if (endpoint.libGetState() != sipstack::PJSUA_STATE_NULL) endpoint.libDestroy();
  } catch (const sipstack::Error& e) {
    logger().error(kComponent, "Error destroying PJSIP: " + e.info());
  } catch (const std::exception& e) {
    logger().error(kComponent, std::string("Error destroying PJSIP: ") + e.what());
  }
  return false;
}

}  // namespace engine
