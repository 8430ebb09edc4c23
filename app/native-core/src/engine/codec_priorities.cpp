/*
 * Switches the stack's codecs to priority 0, which disables them, and then raises the few that are
 * wanted. configureCodecs reads and zeroes the audio ids, hands over to configureVideoCodecs and
 * raises the audio codecs last; both use the same lookup from a short name to the stack's own id.
 * All stack access goes through CodecTarget, whose StackCodecTarget forwards to the single
 * endpoint instance, so the stack must have been created first. VideoCodecState carries the chosen
 * video codec and the number enabled back to the caller.
 */
#include "engine/codec_priorities.h"

#include <exception>

#include "common/logger.h"
#include "sipstack/endpoint.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "SipManager";
constexpr uint8_t kFirstAudioPriority = 50;
const char* const kAudioPreference[] = {"PCMU", "PCMA"};

common::Logger& logger() { return common::Logger::getInstance(); }

// The first id, in enumeration order, that contains name; empty when none.
std::string findCodec(const std::vector<std::string>& ids, const std::string& name) {
  // A substring match, because the stack's ids carry more than the name: PJSIP lists PCMU as
  // PCMU/8000/1. The comparison is case-sensitive.
  for (const std::string& id : ids)
    if (id.find(name) != std::string::npos) return id;
  return {};
}

}  // namespace

std::vector<std::pair<std::string, uint8_t>> videoPreferenceList(const std::string& preferred) {
  if (preferred == "VP8") return {{"VP8", 200}, {"H264", 190}, {"VP9", 180}};
  if (preferred == "VP9") return {{"VP9", 200}, {"VP8", 190}, {"H264", 180}};
  return {{"H264", 200}, {"VP8", 190}, {"VP9", 180}};
}

void configureCodecs(CodecTarget& target, const common::SipConfig& config, VideoCodecState& video) {
  try {
    const std::vector<std::string> ids = target.audioCodecIds();
    for (const std::string& id : ids) target.setAudioPriority(id, 0);
    // This call handles its own exceptions, so a video failure does not keep the audio codecs
    // below from being raised.
    configureVideoCodecs(target, config, video);
    uint8_t priority = kFirstAudioPriority;
    for (const char* name : kAudioPreference) {
      const std::string id = findCodec(ids, name);
      // A missing codec does not use up a priority: without PCMU in the stack, PCMA gets 50
      // instead of 49.
      if (id.empty()) continue;
      target.setAudioPriority(id, priority);
      logger().debug(kComponent, "Enabled codec: " + id + " priority=" + std::to_string(priority));
      --priority;
    }
    logger().info(kComponent, "Codecs configured (disabled all, enabled " + std::to_string(std::size(kAudioPreference)) +
                                  " audio codecs)");
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Codec configuration warning: " + e.info());
  }
}

void configureVideoCodecs(CodecTarget& target, const common::SipConfig& config, VideoCodecState& video) {
  try {
    const std::vector<std::string> ids = target.videoCodecIds();
    for (const std::string& id : ids) {
      try {
        target.setVideoPriority(id, 0);
      } catch (...) {
        // One codec that cannot be disabled does not stop the others.
      }
    }
    // Tested only after the loop above, so that a configuration without video still turns the
    // video codecs off.
    if (!config.videoEnabled) {
      logger().info(kComponent, "Video disabled in config — all video codecs remain disabled");
      return;
    }
    int32_t enabled = 0;
    for (const auto& [name, priority] : videoPreferenceList(config.preferredVideoCodec)) {
      // Priorities are fixed per name here: in the H264-first order a stack without VP8 still gets
      // H264 at 200 and VP9 at 180.
      const std::string id = findCodec(ids, name);
      if (id.empty()) continue;
      try {
        target.setVideoPriority(id, priority);
        if (name == "H264") {
          // A handler of its own, so that a refused picture format costs only the format: the
          // codec stays enabled and is counted.
          try {
            target.setH264EncoderFormat(id, config.videoWidth, config.videoHeight, config.videoFps);
          } catch (const sipstack::Error& e) {
            logger().debug(kComponent, "Could not set H264 params: " + e.info());
          }
        }
        logger().info(kComponent, "Enabled video codec: " + id + " priority=" + std::to_string(priority));
        // The list runs from the highest priority down, so the first codec that could be enabled
        // is recorded, by its short name and not by the stack's id.
        if (video.activeVideoCodec.empty()) video.activeVideoCodec = name;
        ++enabled;
      } catch (const sipstack::Error& e) {
        logger().warn(kComponent, "Failed to enable video codec " + id + ": " + e.info());
      }
    }
    video.activeVideoCodecCount = enabled;
    logger().info(kComponent, "Video codecs configured: " + std::to_string(enabled) + " enabled");
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Video codec configuration warning: " + e.info());
  } catch (...) {
    logger().warn(kComponent, "Video codecs not available on this platform");
  }
}

std::vector<std::string> StackCodecTarget::audioCodecIds() {
  std::vector<std::string> ids;
  for (const sipstack::CodecInfo& c : sipstack::Endpoint::instance().codecEnum2()) ids.push_back(c.codecId);
  return ids;
}

void StackCodecTarget::setAudioPriority(const std::string& codecId, uint8_t priority) {
  sipstack::Endpoint::instance().codecSetPriority(codecId, priority);
}

std::vector<std::string> StackCodecTarget::videoCodecIds() {
  std::vector<std::string> ids;
  for (const sipstack::CodecInfo& c : sipstack::Endpoint::instance().videoCodecEnum2()) ids.push_back(c.codecId);
  return ids;
}

void StackCodecTarget::setVideoPriority(const std::string& codecId, uint8_t priority) {
  sipstack::Endpoint::instance().videoCodecSetPriority(codecId, priority);
}

// Only the encoder's size and rate change; every other parameter stays as
// the stack reports it.
void StackCodecTarget::setH264EncoderFormat(const std::string& codecId, int width, int height, int fps) {
  sipstack::Endpoint& ep = sipstack::Endpoint::instance();
  sipstack::VidCodecParam param = ep.getVideoCodecParam(codecId);
  param.encFmt.width = static_cast<unsigned>(width);
  param.encFmt.height = static_cast<unsigned>(height);
  // The rate is a fraction, fpsNum over fpsDenum: 30 frames a second is stored as 30/1.
  param.encFmt.fpsNum = fps;
  param.encFmt.fpsDenum = 1;
  ep.setVideoCodecParam(codecId, param);
}

}  // namespace engine
