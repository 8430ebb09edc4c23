// Reading and rewriting SIP text in the test peers that route requests
// (SipRelay, BindingRegistrar): header lines, Via parameters, UDP sends to
// 127.0.0.1. Plain string work: these peers check nothing beyond what they
// need to route.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace sipstack::testing::siptext {

// The lines of a message's header part (without the CRLFs).
std::vector<std::string> splitLines(const std::string& head);
// The header's name (full or compact form) is one of names.
bool isHeader(const std::string& line, std::initializer_list<const char*> names);
// The value of a header line, without the blanks around it.
std::string valueOf(const std::string& line);
// The value of ";name=" in a header value ("" when absent).
std::string param(const std::string& value, const std::string& name);
// The sent-by host and port of a Via value ("SIP/2.0/UDP host:port;...").
void sentBy(const std::string& via, std::string* host, int* port);
// Where a response to the request of this Via goes: received/rport, else sent-by.
void responseTarget(const std::string& via, std::string* host, int* port);
// Sends one datagram from fd to host:port (IPv4 literal).
void sendTo(int fd, const std::string& msg, const std::string& host, int port);
// A UDP socket bound on a free port of 127.0.0.1, its port in *port; -1 on
// failure.
int bindLoopbackUdp(int* port);

}  // namespace sipstack::testing::siptext
