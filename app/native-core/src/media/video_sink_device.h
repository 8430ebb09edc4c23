// The in-page video device's driver object, for tests that drive its
// operations without the stack. The engine registers it through
// VideoSink::registerSink (video_sink.h).
#pragma once

#include <memory>

#include "sipstack/video.h"

namespace media {

std::unique_ptr<sipstack::VidDevFactory> createVideoSinkFactory();

}  // namespace media
