// Value types shared by the endpoint, account and call classes: SIP headers,
// raw message records, events and the numeric state codes the engine uses.
// Shapes and numbers follow pjsua2 so that engine code reads the same.
#pragma once

#include <string>
#include <vector>

namespace sipstack {

using StringVector = std::vector<std::string>;

// Invite-session states as reported by onCallState / CallInfo::state.
enum pjsip_inv_state {
  PJSIP_INV_STATE_NULL = 0,
  PJSIP_INV_STATE_CALLING = 1,
  PJSIP_INV_STATE_INCOMING = 2,
  PJSIP_INV_STATE_EARLY = 3,
  PJSIP_INV_STATE_CONNECTING = 4,
  PJSIP_INV_STATE_CONFIRMED = 5,
  PJSIP_INV_STATE_DISCONNECTED = 6,
};

// Transaction states carried by onCallTsxState.
enum pjsip_tsx_state_e {
  PJSIP_TSX_STATE_NULL = 0,
  PJSIP_TSX_STATE_CALLING = 1,
  PJSIP_TSX_STATE_TRYING = 2,
  PJSIP_TSX_STATE_PROCEEDING = 3,
  PJSIP_TSX_STATE_COMPLETED = 4,
  PJSIP_TSX_STATE_CONFIRMED = 5,
  PJSIP_TSX_STATE_TERMINATED = 6,
  PJSIP_TSX_STATE_DESTROYED = 7,
};

enum pjsip_role_e { PJSIP_ROLE_UAC = 0, PJSIP_ROLE_UAS = 1 };

enum pjsua_call_media_status {
  PJSUA_CALL_MEDIA_NONE = 0,
  PJSUA_CALL_MEDIA_ACTIVE = 1,
  PJSUA_CALL_MEDIA_LOCAL_HOLD = 2,
  PJSUA_CALL_MEDIA_REMOTE_HOLD = 3,
  PJSUA_CALL_MEDIA_ERROR = 4,
};

enum pjmedia_type {
  PJMEDIA_TYPE_NONE = 0,
  PJMEDIA_TYPE_AUDIO = 1,
  PJMEDIA_TYPE_VIDEO = 2,
  PJMEDIA_TYPE_APPLICATION = 3,
  PJMEDIA_TYPE_UNKNOWN = 4,
};

enum pjmedia_dir {
  PJMEDIA_DIR_NONE = 0,
  PJMEDIA_DIR_ENCODING = 1,           // we send
  PJMEDIA_DIR_DECODING = 2,           // we receive
  PJMEDIA_DIR_ENCODING_DECODING = 3,
};

enum pjsip_transport_type_e {
  PJSIP_TRANSPORT_UNSPECIFIED = 0,
  PJSIP_TRANSPORT_UDP = 1,
  PJSIP_TRANSPORT_TCP = 2,
  PJSIP_TRANSPORT_TLS = 3,
};

// CallSetting::flag bits.
enum pjsua_call_flag {
  PJSUA_CALL_UNHOLD = 1,
  PJSUA_CALL_UPDATE_CONTACT = 2,
  PJSUA_CALL_INCLUDE_DISABLED_MEDIA = 4,
};

enum pjsua_vid_req_keyframe_method {
  PJSUA_VID_REQ_KEYFRAME_SIP_INFO = 1,
  PJSUA_VID_REQ_KEYFRAME_RTCP_PLI = 2,
};

enum pjsip_event_id_e {
  PJSIP_EVENT_UNKNOWN = 0,
  PJSIP_EVENT_TIMER = 1,
  PJSIP_EVENT_TX_MSG = 2,
  PJSIP_EVENT_RX_MSG = 3,
  PJSIP_EVENT_TRANSPORT_ERROR = 4,
  PJSIP_EVENT_TSX_STATE = 5,
  PJSIP_EVENT_USER = 6,
};

// Media events (video key-frame handling arrives with the video layer).
enum pjmedia_event_type {
  PJMEDIA_EVENT_NONE = 0,
  PJMEDIA_EVENT_FMT_CHANGED = ('F' << 24) | ('M' << 16) | ('C' << 8) | 'H',
  PJMEDIA_EVENT_KEYFRAME_FOUND = ('I' << 24) | ('F' << 16) | ('R' << 8) | 'F',
  PJMEDIA_EVENT_KEYFRAME_MISSING = ('I' << 24) | ('F' << 16) | ('R' << 8) | 'M',
};

// A video device failed under an open stream (sipstack/video.h,
// VidDevErrorEvent). Kept apart from the list above.
constexpr pjmedia_event_type PJMEDIA_EVENT_VID_DEV_ERROR =
    static_cast<pjmedia_event_type>(('V' << 24) | ('E' << 16) | ('R' << 8) | 'R');

// SRTP use values of AccountMediaConfig::srtpUse.
enum pjmedia_srtp_use {
  PJMEDIA_SRTP_DISABLED = 0,
  PJMEDIA_SRTP_OPTIONAL = 1,
  PJMEDIA_SRTP_MANDATORY = 2,
};

struct SipHeader {
  std::string hName;
  std::string hValue;
};
using SipHeaderVector = std::vector<SipHeader>;

// Extra content of an outgoing request or response. Header names and values
// are checked: a CR or LF anywhere makes the operation throw.
struct SipTxOption {
  std::string targetUri;
  SipHeaderVector headers;
  std::string contentType;
  std::string msgBody;
  bool isEmpty() const { return targetUri.empty() && headers.empty() && contentType.empty() && msgBody.empty(); }
};

// A received SIP message.
struct SipRxData {
  std::string info;       // e.g. "Request msg INVITE/cseq=1" or "Response msg 200/INVITE/cseq=1"
  std::string wholeMsg;   // the whole message text as received
  std::string srcAddress; // "ip:port"
};

// A sent SIP message.
struct SipTxData {
  std::string info;
  std::string wholeMsg;
  std::string dstAddress;
};

struct SipTransaction {
  pjsip_role_e role = PJSIP_ROLE_UAC;
  std::string method;
  int statusCode = 0;
  std::string statusText;
  pjsip_tsx_state_e state = PJSIP_TSX_STATE_NULL;
  SipTxData lastTx;
};

struct TsxStateEventSrc {
  SipRxData rdata;   // the received message of this change, empty when none
  SipTxData tdata;   // the sent message of this change, empty when none
  int status = 0;
};

struct TsxStateEvent {
  TsxStateEventSrc src;
  SipTransaction tsx;
  pjsip_tsx_state_e prevState = PJSIP_TSX_STATE_NULL;
  pjsip_event_id_e type = PJSIP_EVENT_UNKNOWN;  // what caused the change: RX_MSG or TX_MSG
};

struct TxMsgEvent {
  SipTxData tdata;
};

struct RxMsgEvent {
  SipRxData rdata;
};

struct SipEventBody {
  TsxStateEvent tsxState;
  TxMsgEvent txMsg;
  RxMsgEvent rxMsg;
};

struct SipEvent {
  pjsip_event_id_e type = PJSIP_EVENT_UNKNOWN;
  SipEventBody body;
};

}  // namespace sipstack
