// REGISTER client on libre's dialog and digest layers, shaped like libre's
// sipreg but able to send a fresh REGISTER on request: libre 1.1.0's sipreg
// refreshes only on its own timer, and dropping it to start over sends an
// un-REGISTER first.
//
// Loop thread only. The object is a libre mem object: mem_deref() of a
// registered client sends the un-REGISTER (answering its challenge) and keeps
// the object alive until that transaction ends; the response handler is not
// called after the deref.
//
// Clients of one contact user share a line (RegLines): one Call-ID and one
// CSeq sequence for all their REGISTERs (RFC 3261 10.2.4), and one request of
// the line on the wire at a time. A registrar applies REGISTERs for one
// binding in CSeq order and refuses an older one (10.3), and requests of the
// line are numbered in the order they are meant, so a replaced client's
// un-REGISTER that arrives late (resent, answered after a challenge) never
// removes the binding its successor made. A request that finds the line busy
// waits for it (kLineWaitMs at most, then it goes anyway); a client's own
// follow-up (the answer to a challenge, the un-REGISTER after the 2xx of a
// REGISTER that was under way when it was dropped) goes first. Once a newer
// request of the line has gone out (the wait ran out), the requests it
// overtook stop: nothing more of them goes on the wire, so a registrar that
// applies REGISTERs as they arrive is never handed an old one after the new.
// Over UDP the SIP transport's send helper refuses libre's next resend of one
// (regLinesOvertaken), which ends its transaction (ECANCELED); over TCP libre
// resends nothing, and the transaction ends with its answer or Timer F. A
// dropped client whose request was overtaken sends nothing more either (no
// answer to a late challenge): the newer request speaks for the binding.
#pragma once

#include <re.h>

#include <cstddef>
#include <cstdint>

namespace sipstack::core {

struct RegClient;
struct RegLines;

// How long a REGISTER waits for another request of its line to end before it
// is sent anyway (the first three resends of a lost request fit in).
constexpr uint64_t kLineWaitMs = 4000;

// The lines of one SIP stack.
int regLinesAlloc(RegLines** out);
// Dropped clients still finishing: an un-REGISTER to send or under way, or the
// REGISTER that was under way when they were dropped.
unsigned regLinesFinishing(const RegLines* lines);
// Whether data (a whole message about to be sent) is a transmission of a
// request that a newer one of its line overtook: it must not leave. Only a
// REGISTER is read, and only while some request is overtaken.
bool regLinesOvertaken(const RegLines* lines, const uint8_t* data, size_t len);
// Drops every request still waiting for its line (before the stack closes
// libre's transactions, which ends those under way).
void regLinesClose(RegLines* lines);

// fromName is the display name as the inside of a quoted string (escapes
// kept); To and From both carry it. The first REGISTER goes out now, or once
// the line is free; a failure to send it then comes to resph without a
// message.
int regClientRegister(RegClient** out, RegLines* lines, struct sip* sip, const char* regUri, const char* toUri,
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

// Sends a REGISTER now (or once the line is free) with the line's Call-ID
// and next CSeq. When one is already under way or waiting, nothing more is
// sent and true is returned.
bool regClientRefresh(RegClient* rc);

// Whether a REGISTER is under way (sent, no final response yet). A client
// dropped meanwhile waits for that response and, after a 2xx, takes the
// binding back with an un-REGISTER.
bool regClientBusy(const RegClient* rc);

}  // namespace sipstack::core
