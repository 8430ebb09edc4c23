// The ranges of the numeric settings that the engine and the SIP stack
// support. The parser keeps any 32-bit value; the stack takes most of them as
// unsigned sizes, rates and counts, so a value outside its range would be
// read as billions of samples, threads or milliseconds. Such a setting is
// refused before anything is started.
//
// Settings with a clamp of their own are not listed: the video size and rate
// (parser), the microphone level (parser), the speaker and ring volumes
// (clamped to 0..100 where they are applied). `port` is read by nothing.
#pragma once

#include <string>
#include <vector>

#include "common/sip_config.h"

namespace engine {

// One ERROR text per setting of initialize() that is outside its range,
// "Setting out of range: <key>=<value> (supported: <range>)", in the record's
// order. Settings that do not reach the stack are not checked: an optional
// media value that was not given, the echo-canceller tail with the canceller
// off.
std::vector<std::string> startupSettingErrors(const common::SipConfig& config);

// The same for the account settings that registerAccount() hands to the
// stack: registrationTimeout, reRegistrationInterval, srtpUse.
std::vector<std::string> accountSettingErrors(const common::SipConfig& config);

}  // namespace engine
