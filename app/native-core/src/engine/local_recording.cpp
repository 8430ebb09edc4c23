// Local recording of a call on the agent's machine, into two WAV files of a
// day folder: what the remote party says (the call's medium) and the agent's
// microphone (the sound device's capture medium, so it keeps recording while
// the call is muted or held). Both names carry the start time and the call's
// Call-ID, so that the two sides of a call sort together.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>

#include "common/logger.h"
#include "engine/active_call.h"
#include "engine/sip_manager.h"
#include "sipstack/error.h"

namespace engine {

namespace {

constexpr const char* kComponent = "ActiveCall";
constexpr const char* kDefaultRecordingDir = "local-call-recordings";

common::Logger& logger() { return common::Logger::getInstance(); }

}  // namespace

std::string sanitizeFileComponent(const std::string& text) {
  std::string out;
  out.reserve(std::min(text.size(), RECORDING_NAME_MAX));
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    out.push_back(keep ? c : '_');
  }
  if (out.size() > RECORDING_NAME_MAX) out.resize(RECORDING_NAME_MAX);
  return out;
}

void ActiveCall::startLocalRecording(sipstack::AudioMedia& callMedium, sipstack::AudioMedia& captureMedium,
                                     const sipstack::CallInfo& info) {
  const common::SipConfig& config = SipManager::getInstance().config;
  if (!config.localCallRecordingEnabled) {
    logger().debug(kComponent, "Local call recording skipped (disabled in active config)");
    return;
  }
  if (remoteRecorder || agentRecorder) return;  // recorded once, from the first active audio on
  const std::string baseDir = config.localCallRecordingDir.empty() ? kDefaultRecordingDir
                                                                   : config.localCallRecordingDir;
  try {
    const auto now = std::chrono::system_clock::now();
    const long long startMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);

    const std::filesystem::path folder = std::filesystem::path(baseDir) / day;
    std::filesystem::create_directories(folder);  // an existing folder is fine; failures throw

    std::string id = sanitizeFileComponent(info.callIdString.empty() ? localUuid : info.callIdString);
    if (id.empty()) id = "call";
    const std::string stem = std::to_string(startMs) + "_" + id;
    const std::string remotePath = (folder / (stem + "_remote.wav")).string();
    const std::string agentPath = (folder / (stem + "_agent.wav")).string();

    remoteRecorder = std::make_unique<sipstack::AudioMediaRecorder>();
    remoteRecorder->createRecorder(remotePath, 0, 0, 0);
    callMedium.startTransmit(*remoteRecorder);

    agentRecorder = std::make_unique<sipstack::AudioMediaRecorder>();
    agentRecorder->createRecorder(agentPath, 0, 0, 0);
    captureMedium.startTransmit(*agentRecorder);

    remoteRecordingPath = remotePath;
    agentRecordingPath = agentPath;
    logger().info(kComponent, "Local call recording started (remote/customer): " + remotePath);
    logger().info(kComponent, "Local call recording started (agent/mic): " + agentPath);
    return;
  } catch (const sipstack::Error& e) {
    logger().warn(kComponent, "Local call recording failed: " + e.info());
  } catch (const std::exception& e) {
    logger().warn(kComponent, std::string("Local call recording failed: ") + e.what());
  } catch (...) {
    logger().warn(kComponent, "Local call recording failed with unknown error");
  }
  // Never only one side: drop whatever was started.
  remoteRecorder.reset();
  agentRecorder.reset();
  remoteRecordingPath.clear();
  agentRecordingPath.clear();
}

void ActiveCall::stopLocalRecording() {
  if (!remoteRecorder && !agentRecorder) return;
  const std::string remotePath = remoteRecordingPath;
  const std::string agentPath = agentRecordingPath;
  // Deleting a recorder takes it out of the bridge and closes its file.
  std::unique_ptr<sipstack::AudioMediaRecorder> remote = std::move(remoteRecorder);
  remote.reset();
  std::unique_ptr<sipstack::AudioMediaRecorder> agent = std::move(agentRecorder);
  agent.reset();
  remoteRecordingPath.clear();
  agentRecordingPath.clear();
  if (!remotePath.empty()) logger().info(kComponent, "Local call recording stopped (remote/customer): " + remotePath);
  if (!agentPath.empty()) logger().info(kComponent, "Local call recording stopped (agent/mic): " + agentPath);
}

}  // namespace engine
