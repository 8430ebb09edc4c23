// The SIP stack of the process: life cycle, threads, transport, codecs and
// logging. One Endpoint object exists at a time.
//
// Threads: libCreate/libInit/libStart/libDestroy are called from one
// application thread. Every other method may be called from any thread.
// Internally all libre work runs on one loop thread; account and call
// callbacks run on the stack's callback thread(s) (UaConfig::threadCnt),
// holding no stack lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sipstack/error.h"
#include "sipstack/media.h"
#include "sipstack/media_config.h"
#include "sipstack/types.h"

namespace sipstack {

class AudDevManager;
class VidDevManager;

struct UaConfig {
  unsigned maxCalls = 4;         // concurrent calls; an INVITE beyond it gets 486
  unsigned threadCnt = 1;        // callback threads (0 is treated as 1)
  bool mainThreadOnly = false;   // accepted for compatibility; callbacks always use the stack's threads
  StringVector nameserver;       // unused: only IP literals and local names are resolved
  std::string userAgent = "orvelo-sipstack";
};

struct LogEntry {
  int level = 0;
  std::string msg;
  long threadId = 0;
  std::string threadName;
};

// Receives the stack's log lines (any thread; calls are serialised).
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void write(const LogEntry& entry) = 0;
};

struct LogConfig {
  unsigned msgLogging = 1;
  unsigned level = 5;          // lines above this level are dropped
  unsigned consoleLevel = 4;   // lines above this level are not printed without a writer
  unsigned decor = 0;
  std::string filename;
  LogWriter* writer = nullptr; // owned by the stack from libInit() on; deleted by libDestroy()
};

struct EpConfig {
  UaConfig uaConfig;
  LogConfig logConfig;
  MediaConfig medConfig;
};

struct TransportConfig {
  unsigned port = 0;            // 0: any free port
  unsigned portRange = 0;
  std::string publicAddress;    // unused: no Contact rewriting
  std::string boundAddress;     // IPv4 literal; empty or 0.0.0.0: every local IPv4 address
};

using TransportId = int;

struct TransportInfo {
  TransportId id = -1;
  pjsip_transport_type_e type = PJSIP_TRANSPORT_UNSPECIFIED;
  std::string typeName;
  std::string localName;        // "ip:port" as advertised in Via and Contact
};

enum pjsua_state {
  PJSUA_STATE_NULL = 0,
  PJSUA_STATE_CREATED = 1,
  PJSUA_STATE_INIT = 2,
  PJSUA_STATE_STARTING = 3,
  PJSUA_STATE_RUNNING = 4,
  PJSUA_STATE_CLOSING = 5,
};

class Endpoint {
 public:
  Endpoint();
  virtual ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The Endpoint object; throws Error when none exists.
  static Endpoint& instance();

  // Creates the stack; refused (EINVALIDOP) while a stack exists.
  void libCreate();
  // Starts the loop and callback threads, the media engine and logging.
  void libInit(const EpConfig& cfg);
  void libStart();
  // Ends calls and registrations (bounded wait for BYE and un-REGISTER),
  // stops every thread and deletes the installed LogWriter; then closes the
  // video windows and ports, waits for every camera that is still stopping
  // and destroys the video drivers. Afterwards libCreate() may be called
  // again.
  void libDestroy(unsigned prmFlags = 0);
  pjsua_state libGetState() const;

  void libRegisterThread(const std::string& name);
  bool libIsThreadRegistered();

  // Exactly one transport: UDP or TCP. TLS is not available (ENOTSUP).
  TransportId transportCreate(pjsip_transport_type_e type, const TransportConfig& cfg);
  TransportInfo transportGetInfo(TransportId id);

  CodecInfoVector2 codecEnum2();
  void codecSetPriority(const std::string& codecId, uint8_t priority);

  // The sound device manager of the media layer; throws when there is none.
  AudDevManager& audDevManager();

  // The video device manager (sipstack/video.h); throws EINVALIDOP before
  // libInit() and after libDestroy().
  VidDevManager& vidDevManager();

  void hangupAllCalls();

  // Writes one line through the stack's log (level 1..6).
  void utilLogWrite(int level, const std::string& sender, const std::string& msg);
};

}  // namespace sipstack
