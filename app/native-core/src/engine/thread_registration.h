// Makes threads that the SIP stack did not create known to it before their
// first call into it ("napi_thread"). The mark is per thread and per stack
// instance: after the stack is destroyed and created again, every thread
// registers anew.
#pragma once

#include <cstdint>

namespace engine {

// Any thread. Never fails visibly; a failed registration is tried again at
// the next call.
void registerPjThread();

// Called by the engine right after it created a new stack instance.
void noteStackCreated();

}  // namespace engine
