// The SIP transport's sockets. libre binds a SIP transport to one concrete
// address only (no wildcard), keeps its sockets private and leaves several
// limits of its own in place; this class works around them:
// - one libre transport per local IPv4 address, all on one port, so that a
//   peer reaches us on 127.0.0.1, the LAN or a VPN alike, and a port taken on
//   any of them fails the start;
// - libre sends every UDP request from its first transport: a send helper on
//   that socket hands each request (and keep-alive) to the socket whose
//   address routes to the destination and puts that address into the Via and
//   Contact (address choice per message, the kernel's route to the peer);
// - a request the stack has ended (a REGISTER overtaken by a newer one) is
//   kept off the wire: the send helper refuses libre's resends of it, and the
//   failed send ends libre's transaction (libre 1.1.0 has no way to end a
//   non-INVITE client transaction before its final response or Timer F);
// - UDP datagrams are read whole (libre reads 8 KiB by default);
// - the TCP listen backlog is the system's maximum (libre asks for 5);
// - inbound TCP connections without any message for kTcpIdleMs and without a
//   call that came over them are closed (libre keeps them for 15 minutes).
//   The sweep that closes them runs only while inbound connections are open:
//   a copy of each listening socket, watched in libre's loop beside libre's
//   own, tells when a peer connects (libre accepts it).
// libre hands out a transport's UDP socket only with a received message, so
// each UDP socket is sent one probe datagram from a plain socket right after
// it is bound; the probe is consumed by takeProbe() and never answered.
//
// Loop thread only, except where marked.
#pragma once

#include <re.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sipstack::core {

// ---- network helpers (any thread) ----
// Every IPv4 address of an interface that is up, the default source address first.
std::vector<struct sa> localIpv4Addresses();
// The local address the kernel would send from to reach dst (port 0); false without a route.
bool routeSource(const struct sa& dst, struct sa& src);
// Raises the process's soft descriptor limit to its hard limit and returns the
// number of descriptors libre's loop must be able to watch.
int processDescriptorLimit();
// The Via sent-by and Contact host:port `from` replaced by `to` in the header
// part of a SIP request; other lines, responses and the body stay as they are.
std::string rewriteRequestAddress(const std::string& msg, const std::string& from, const std::string& to);

// Inbound TCP connections idle this long are closed (33 s, as the stack we
// replace does for connections nobody uses).
constexpr unsigned kTcpIdleMs = 33000;

class SipTransports {
 public:
  // Tells whether a call still uses the inbound connection local <- peer.
  using InUse = std::function<bool(const struct sa& local, const struct sa& peer)>;
  // Tells whether a request (the whole datagram) must not be sent.
  using Withhold = std::function<bool(const uint8_t* data, size_t len)>;

  SipTransports() = default;
  ~SipTransports();
  SipTransports(const SipTransports&) = delete;
  SipTransports& operator=(const SipTransports&) = delete;

  // Adds one transport of type tp on `bound`, or on every local IPv4 address
  // when it is empty or 0.0.0.0, all on `port` (0: one free port for all). On failure
  // nothing stays bound and the text names the address that failed.
  // Returns 0 or an errno value with *failure set.
  int open(struct sip* sip, enum sip_transp tp, const std::string& bound, uint16_t port, std::string* failure);
  // The first transport's address: what libre uses when it picks one.
  const struct sa& primary() const { return primary_; }
  uint16_t port() const { return sa_port(&primary_); }
  enum sip_transp type() const { return tp_; }
  // Whether every UDP socket has been handed over by its probe (TCP: true).
  bool ready() const;
  // Logs sockets whose probe never came back; called once after waiting.
  std::vector<std::string> missingProbes() const;

  // A received message: true when it was our probe (then drop it).
  bool takeProbe(const struct sip_msg* msg);
  bool isProbe(const struct sip_msg* msg) const;
  // The address we advertise to `peer` (in SDP and Contact): the local address
  // that routes to it when we listen there, else the primary; port: ours.
  struct sa advertised(const struct sa& peer) const;
  // What a sent UDP datagram looks like on the wire once the send helper has
  // redirected it (for the trace): the text and source it really leaves with.
  std::string wireText(const struct sa& src, const struct sa& dst, const std::string& text, struct sa* wireSrc) const;
  // A message on the TCP connection local <-> peer (either direction).
  void noteTcpActivity(const struct sa& local, const struct sa& peer);
  void startIdleSweep(InUse inUse);
  // UDP requests for which withhold says true are not sent: the send fails
  // with ECANCELED (libre then ends the request's transaction).
  void setWithhold(Withhold withhold) { withhold_ = std::move(withhold); }
  // Drops the helpers and socket references; libre's transports go with sip_close.
  void close();
  // For a SIP instance that outlives its stack (something of libre still
  // holds it, and with it the sockets its transports and messages
  // reference): frees the transport's addresses at once, while libre keeps
  // valid descriptors until it ends the instance. Returns how many sockets
  // were released. After close().
  size_t releaseLeftovers();

  // Tests shorten the idle time-out (any thread; 0 restores the default).
  static void setTcpIdleMsForTests(unsigned ms);

 private:
  struct UdpSock {
    struct sa laddr {};
    struct udp_sock* us = nullptr;
    struct udp_helper* uh = nullptr;
    SipTransports* owner = nullptr;
  };
  static bool sendHelper(int* err, struct sa* dst, struct mbuf* mb, void* arg);
  static bool recvHelper(struct sa* src, struct mbuf* mb, void* arg);
  static void sweepHandler(void* arg);
  static void connectingHandler(int flags, void* arg);
  void armSweep();
  int addAll(const std::vector<struct sa>& addrs, uint16_t port, std::string* failure);
  void sendProbes();
  // The socket to send to dst from when it is not `from`; null to keep `from`.
  const UdpSock* redirectFor(const struct sa& from, const struct sa& dst) const;
  const UdpSock* findSock(const struct sa& addr) const;
  // Closes idle inbound connections; returns how many inbound ones stay open.
  size_t sweep();

  struct sip* sip_ = nullptr;
  enum sip_transp tp_ = SIP_TRANSP_NONE;
  struct sa primary_ {};
  std::vector<struct sa> addrs_;
  std::vector<UdpSock*> udp_;
  std::string probeId_;
  bool forwarding_ = false;
  struct tmr sweepTmr_ {};
  bool sweeping_ = false;
  std::vector<int> listenCopies_;  // duplicates of libre's listening sockets, watched for connects
  bool watchingConnects_ = false;
  InUse inUse_;
  Withhold withhold_;
  std::map<std::string, uint64_t> tcpSeen_;  // "local|peer" -> last message (ms, tmr_jiffies)
};

}  // namespace sipstack::core
