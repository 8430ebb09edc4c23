// REGISTER client on libre's dialog and digest layers, shaped like libre's
// sipreg but able to send a fresh REGISTER on request: libre 1.1.0's sipreg
// refreshes only on its own timer, and dropping it to start over sends an
// un-REGISTER first.
//
// Loop thread only. The object is a libre mem object: mem_deref() of a
// registered client sends the un-REGISTER (answering its challenge) and keeps
// the object alive until that transaction ends; the response handler is not
// called after the deref.
#pragma once

#include <re.h>

#include <cstdint>

namespace sipstack::core {

struct RegClient;

// fromName is the display name as the inside of a quoted string (escapes
// kept); To and From both carry it.
int regClientRegister(RegClient** out, struct sip* sip, const char* regUri, const char* toUri,
                      const char* fromName, const char* fromUri, uint32_t expires, const char* cuser,
                      const char* routev[], uint32_t routec, sip_auth_h* authh, void* aarg, sip_resp_h* resph,
                      void* arg, const char* params, const char* headers);

// Refresh point in percent (5..95) of the granted expiry.
int regClientSetRwait(RegClient* rc, uint32_t pct);

// The expiry the registrar granted in its last 2xx (0 before one, and when
// it kept no binding of ours).
uint32_t regClientProxyExpires(const RegClient* rc);

// Whether the last final response left a binding of ours at the registrar.
// A 2xx that grants expiry 0, or lists bindings without ours, does not.
bool regClientRegistered(const RegClient* rc);

// Sends a REGISTER now with the same Call-ID and the next CSeq. When one is
// already under way, nothing more is sent and true is returned.
bool regClientRefresh(RegClient* rc);

// Whether a REGISTER is under way (sent, no final response yet). A client
// dropped meanwhile waits for that response and, after a 2xx, takes the
// binding back with an un-REGISTER on the same Call-ID.
bool regClientBusy(const RegClient* rc);

// The Call-ID of every REGISTER this client sends.
const char* regClientCallId(const RegClient* rc);

}  // namespace sipstack::core
