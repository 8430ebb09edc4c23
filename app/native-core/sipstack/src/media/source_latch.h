// Who a call's stream takes media from: the remote of the current
// offer/answer, or another sender it moved to (latching), by one rule shared
// by audio and video, RTP and RTCP.
//
// The rule. An offer/answer names the remote (its address and port); the
// stream takes what the remote sends and sends back to it. A sender at any
// other address or port (a far end behind NAT, a PBX that announces its
// external address but sends from its own, an SBC or media server with
// asymmetric RTP) becomes the remote only while the remote is silent: when
// nothing has come from the remote for the rule's silence time, counted from
// its last packet, or from the last offer/answer when it has sent nothing
// since (every offer/answer starts the count again, also one naming the same
// remote). A candidate needs `run` eligible packets that arrive in that
// silence, one after another; for RTP eligible is RTP version 2 of a payload
// type the stream receives, and "one after another" is the same SSRC with
// each sequence number the last one plus one; for RTCP eligible is a valid
// compound packet whose sender SSRC is that of the RTP source the stream
// takes (rtcpSenderSsrc()), and any other packet from the candidate breaks
// its run. Then it is the remote: its packets are taken from that one on
// (not those before), our packets go to it, and the silence is counted from
// it. Every packet from the remote clears the candidates, so a remote that
// keeps sending (also in bursts, as long as no gap reaches the silence time)
// is never latched away from, however fast a third party sends and however
// well it numbers its packets.
//
// Learning is locked once a source has been heard. Our ports are no secret
// (a stream takes the next free even port from 4000 up) and silence is
// ordinary (silence suppression, a caller listening to a greeting, a call
// on hold), so a sender from anywhere must not be able to take a call the
// far end is merely quiet in. Once the stream has heard a source in the
// current offer/answer (the named remote's packets taken, or a sender
// latched onto), only a sender on that source's IP address may become a
// candidate: a NAT that maps the far end to a new port keeps its address.
// A sender on another address is learnt again only after an offer/answer
// that names another remote (address or port); one naming the same remote
// keeps the lock and what is followed (a far end behind NAT loses nothing at
// a re-INVITE such as a hold or a resume). And the remote the current
// offer/answer names always takes its place back with its first eligible
// packet, whoever was latched onto meanwhile. The lock is the current
// remote's address: after the named remote took its place back, that of
// the named remote.
//
// While there is no remote (port 0, an unspecified address) nothing is
// taken and nobody is latched onto.
//
// State is bounded: at most kCandidates senders are tracked, and each
// packet costs a pass over them. A sender not tracked takes a free place,
// else the place of a candidate that stopped making progress: one whose
// last packet broke or restarted its run, or whose run has not grown for
// the silence time (of those, the one whose run grew longest ago); while
// every place holds a candidate whose run grows, it waits. A candidate that
// numbers its packets in sequence, at least one per silence time, thus
// keeps its place whatever others send (only a packet that extends its own
// sender's run counts as progress, and each of its packets does), and
// senders whose packets do not extend their runs give up their places to
// the next sender that comes: junk from several senders cannot keep a real
// one out. (The packet that takes a place counts as progress too, so that a
// real sender keeps it until its next packet; a sender of one packet holds
// a place for the silence time at most.)
//
// Pure logic on times the caller gives: nanoseconds of a clock that does
// not go back between calls and is not set (the monotonic one), the
// arrival times of the packets, not the times they were read, so that a
// reader held up does not make the remote look silent. A packet whose
// arrival time is not known on that clock (Packet::timed) counts only as
// the remote's, heard when it was read, or as the named remote's taking its
// place back; never as a candidate's. Not thread-safe: the owner serialises
// every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sipstack::media {

class SourceLatch {
 public:
  struct Rule {
    int64_t silenceNs;  // the remote is silent after this long without a packet
    unsigned run;       // eligible packets in a row that make a candidate the remote
    bool sequenced;     // RTP: the run must be one SSRC numbered one by one
  };
  // Audio and video RTP: 300 ms without a packet, 10 packets in sequence.
  static constexpr Rule kRtp{300'000'000, 10, true};
  // RTCP: reports come every 5 s or so (RFC 3550: at most about 6.2 s apart
  // at its 5 s minimum), so a remote whose reports keep coming is never
  // silent for 8 s; two valid packets in a row that name the RTP source.
  static constexpr Rule kRtcp{8'000'000'000, 2, false};
  static constexpr size_t kCandidates = 4;

  // Nothing named yet: nothing is taken.
  explicit SourceLatch(const Rule& rule) : rule_(rule) {}

  // An offer/answer names `remote` (an endpoint key, rtp_receiver.h; 0 for
  // none) at nowNs; the silence counts from nowNs. The same one as before
  // keeps what is followed and the lock; another one is the remote from now
  // on, and no source is heard yet.
  void name(uint64_t remote, int64_t nowNs);

  struct Packet {
    uint64_t from = 0;     // endpoint key of the sender
    int64_t atNs = 0;      // arrival (timed), else when it was read
    bool eligible = false;  // see the rule above
    uint32_t ssrc = 0;     // RTP: the packet's SSRC
    uint16_t seq = 0;      // RTP: its sequence number
    bool timed = true;     // atNs is the arrival on the latch's clock
  };
  enum class Take {
    kRemote,   // from the remote: taken
    kLatched,  // the sender became the remote with this packet: taken
    kDropped,  // from anyone else
  };
  struct Verdict {
    Take take = Take::kDropped;
    uint64_t was = 0;    // kLatched: the remote it replaced
    // kDropped, kLatched: the candidate's place (0 to kCandidates - 1; -1:
    // none, or the named remote taking its place back), and its run with
    // this packet (1: it starts one, 0: it broke it).
    int slot = -1;
    unsigned run = 0;
  };
  Verdict offer(const Packet& p);

  // The remote packets are taken from (the named one or the one latched
  // onto; 0 for none) and the one the last offer/answer named.
  uint64_t remote() const { return remote_; }
  uint64_t named() const { return named_; }
  // The IPv4 address (host order) a candidate must send from: the remote's
  // once a source was heard in this offer/answer; 0 while any may.
  uint32_t lockedAddress() const { return heard_ ? addressOf(remote_) : 0; }
  // Whether a candidate may be heard at nowNs (the remote is silent): while
  // it may, a kernel filter lets candidates in (from lockedAddress() only,
  // when it is set). The named remote is let in at any time.
  bool open(int64_t nowNs) const { return remote_ != 0 && silentAt(nowNs); }
  // Times a sender was latched onto.
  uint64_t latches() const { return latches_; }

 private:
  // A tracked sender; its place goes first to a new sender once it stops
  // making progress (stalled, or no growth for the silence time: see
  // "State is bounded" above), never while its run grows.
  struct Candidate {
    uint64_t from = 0;   // 0: a free slot
    int64_t grewNs = 0;  // its run last grew (or it took the place)
    bool stalled = false;  // its last packet broke or restarted its run
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    unsigned run = 0;
  };
  static uint32_t addressOf(uint64_t key) { return static_cast<uint32_t>(key >> 16); }
  bool silentAt(int64_t atNs) const { return atNs - heardNs_ >= rule_.silenceNs; }
  Candidate* placeFor(const Packet& p, bool* fresh);
  Verdict latch(const Packet& p, int slot);
  void clearCandidates();

  Rule rule_;
  uint64_t named_ = 0;
  uint64_t remote_ = 0;
  int64_t heardNs_ = 0;  // the remote's last packet, or the last offer/answer
  bool heard_ = false;   // a source was heard in this offer/answer: the lock holds
  std::array<Candidate, kCandidates> candidates_{};
  uint64_t latches_ = 0;
};

// Arrival times of the kernel's stamps (SO_TIMESTAMPNS: the real-time
// clock) on the monotonic clock a SourceLatch judges silence on, so that
// setting the real-time clock opens and closes nothing. NTP's slewing
// moves both clocks alike: between steps of the real-time clock the
// difference of the two holds, and a change of it beyond kStepNs is a step.
// A stamp converts with the difference read after its datagram was taken
// from the socket, when no step was seen since the socket was last found
// empty before it came (so that a datagram stamped before a step, whenever
// it is read, is never converted with the difference after it). The first
// reading, knowing nothing before it, trusts nothing until the socket is
// found empty. Pure logic on the readings the caller gives; not
// thread-safe.
class ArrivalClock {
 public:
  // A change of the difference up to this much is two readings' own
  // uncertainty, not a step (a step that small shifts a silence of 300 ms
  // by as little).
  static constexpr int64_t kStepNs = 2'000'000;

  // A reading of the two clocks (nanoseconds), taken after a datagram was
  // read, or at the start of a read; returns whether the real-time clock
  // was set since the last one.
  bool read(int64_t realNs, int64_t monoNs);
  // A reading taken once the socket was found empty: what comes from here
  // on converts, unless this reading saw a step (returned as read()'s).
  bool drained(int64_t realNs, int64_t monoNs);
  // Whether the stamp of the datagram taken just before the last reading
  // converts.
  bool trusted() const { return trusted_; }
  // A real-time stamp on the monotonic clock, by the last reading.
  int64_t monotonicOf(int64_t realNs) const { return realNs - offsetNs_; }

 private:
  bool have_ = false;
  bool trusted_ = false;
  int64_t offsetNs_ = 0;  // real - monotonic at the last reading
};

// The sender SSRC of an RTCP compound packet (what its first packet names:
// the SSRC of an SR, RR, SDES chunk, BYE, APP or feedback packet), when the
// datagram is one: each packet version 2, of an RTCP packet type (192-223),
// its length within the datagram, the lengths adding up to the datagram,
// the first one of type 200-206 (SR, RR, SDES, BYE, APP, RTPFB, PSFB) and
// at least 8 bytes long. 0 for anything else. Linear in the datagram, reads
// nothing past it.
uint32_t rtcpSenderSsrc(const uint8_t* p, size_t n);

}  // namespace sipstack::media
