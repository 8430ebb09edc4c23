// Local recording of a call into two WAV files (remote side, agent side).
// (Not built yet: these bodies only keep the call object whole.)
#include "engine/active_call.h"

namespace engine {

std::string sanitizeFileComponent(const std::string& text) {
  std::string out;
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
  (void)callMedium;
  (void)captureMedium;
  (void)info;
}

void ActiveCall::stopLocalRecording() {
  remoteRecorder.reset();
  agentRecorder.reset();
  remoteRecordingPath.clear();
  agentRecordingPath.clear();
}

}  // namespace engine
