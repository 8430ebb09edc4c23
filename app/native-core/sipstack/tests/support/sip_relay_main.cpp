// The test exchange as a program, for benchmarks: relays to FARHOST:FARPORT,
// prints "port N" once it listens and runs until its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sip_relay.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FARHOST FARPORT\n", argv[0]);
    return 2;
  }
  sipstack::testing::SipRelay relay(argv[1], std::atoi(argv[2]));
  std::printf("port %d\n", relay.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
