// Endpoint life cycle, transport rules and out-of-dialog requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peers.h"

using namespace sipstack;
using namespace sigtest;

namespace {

class CountingWriter : public LogWriter {
 public:
  explicit CountingWriter(std::atomic<int>* deleted, std::string* text, std::mutex* mu)
      : deleted_(deleted), text_(text), mu_(mu) {}
  ~CountingWriter() override { ++*deleted_; }
  void write(const LogEntry& e) override {
    std::lock_guard<std::mutex> lock(*mu_);
    *text_ += e.msg + "\n";
  }

 private:
  std::atomic<int>* deleted_;
  std::string* text_;
  std::mutex* mu_;
};

TEST(Lifecycle, CreateDestroyCreateInOneProcessAndWriterIsDeleted) {
  Endpoint ep;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> deleted{0};
    std::string text;
    std::mutex mu;
    ep.libCreate();
    EXPECT_THROW(ep.libCreate(), Error);  // refused while a stack exists
    EpConfig cfg;
    cfg.logConfig.writer = new CountingWriter(&deleted, &text, &mu);
    ep.libInit(cfg);
    TransportConfig tc;
    tc.boundAddress = "127.0.0.1";
    tc.port = static_cast<unsigned>(freePort());
    ep.transportCreate(PJSIP_TRANSPORT_UDP, tc);
    ep.libStart();
    EXPECT_EQ(ep.libGetState(), PJSUA_STATE_RUNNING);
    ep.libDestroy();
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(ep.libGetState(), PJSUA_STATE_NULL);
  }
}

TEST(Lifecycle, TransportRules) {
  Endpoint ep;
  ep.libCreate();
  ep.libInit(EpConfig());
  TransportConfig tc;
  tc.boundAddress = "127.0.0.1";
  tc.port = static_cast<unsigned>(freePort());
  try {
    ep.transportCreate(PJSIP_TRANSPORT_TLS, tc);
    FAIL() << "TLS must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.status, kENotSup);
  }
  // A port in use fails.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tc.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_THROW(ep.transportCreate(PJSIP_TRANSPORT_UDP, tc), Error);
  close(fd);
  ep.transportCreate(PJSIP_TRANSPORT_UDP, tc);
  TransportInfo ti = ep.transportGetInfo(0);
  EXPECT_EQ(ti.localName, "127.0.0.1:" + std::to_string(tc.port));
  // Exactly one transport.
  tc.port = static_cast<unsigned>(freePort());
  EXPECT_THROW(ep.transportCreate(PJSIP_TRANSPORT_TCP, tc), Error);
  ep.libDestroy();
}

class OptionsTest : public StackFixture, public ::testing::WithParamInterface<pjsip_transport_type_e> {};

TEST_P(OptionsTest, OutOfDialogOptionsGets200) {
  startStack(GetParam());
  Sipp sipp(scenario("options_uac.xml"),
            {"-t", sippTransport(), "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(sipp.wait(), 0) << sipp.logs();
}

INSTANTIATE_TEST_SUITE_P(Transports, OptionsTest, ::testing::Values(PJSIP_TRANSPORT_UDP, PJSIP_TRANSPORT_TCP));

}  // namespace
