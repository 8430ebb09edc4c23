// Test-only camera devices for the Node tests (orvelo_sip_core_test.node).
#pragma once

#include <napi.h>

namespace addon::testing {

// addTestCamera(name, [y, u, v]) → the engine's camera id after it chose
// its devices again (-1 when the stack refused the driver). Call after
// initialize and before registerAccount.
Napi::Value AddTestCamera(const Napi::CallbackInfo& info);

}  // namespace addon::testing
