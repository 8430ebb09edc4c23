/*
 * Draws the two keys of a run as hexadecimal text and turns them into environment entries for the
 * backend. generate() gives back both keys or neither, so a caller can test one of them for
 * emptiness and know about the other.
 */
#include "run_keys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "file_locations.h"

namespace host {
namespace {

constexpr size_t kKeyBytes = 16;

// `count` bytes from the kernel's random source; false when it gives none.
bool randomBytes(unsigned char* out, size_t count) {
  if (fillRetrying(out, count, [](void* at, size_t left) { return ::getrandom(at, left, 0); }) == count) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = readFully(fd, out, count);
  ::close(fd);
  return done == count;
}

std::string newKey() {
  unsigned char bytes[kKeyBytes];
  if (!randomBytes(bytes, sizeof bytes)) return std::string();
  std::string key;
  for (unsigned char b : bytes) {
    // The high four bits come first: the byte 0x3a adds "3a", and 16 bytes make 32 digits.
    key += "0123456789abcdef"[b >> 4];
    key += "0123456789abcdef"[b & 15];
  }
  return key;
}

}  // namespace

RunKeys RunKeys::generate() {
  RunKeys keys{newKey(), newKey()};
  if (keys.pages.empty() || keys.signIn.empty() || keys.pages == keys.signIn) return RunKeys{};
  return keys;
}

std::vector<std::string> RunKeys::backendEnvironment() const {
  return {std::string(kPagesKeyVariable) + "=" + pages, std::string(kSignInKeyVariable) + "=" + signIn};
}

}  // namespace host
