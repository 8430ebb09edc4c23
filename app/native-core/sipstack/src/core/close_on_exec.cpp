// Every descriptor libre and librem make is close-on-exec.
//
// libre 1.1 and librem 0.6 make their sockets (SIP transports, RTP and RTCP,
// DNS), their epoll descriptor, the pipe of each mqueue and the files they
// read without close-on-exec. A process the stack runs in would hand all of
// them to every program it starts (Node.js's child_process.spawn closes
// nothing the child inherits), and a helper that outlives the process would
// keep the SIP port: the next process could not listen on it. Setting
// FD_CLOEXEC once the call has returned leaves a window in which a fork and
// exec on another thread (Node.js spawns from a libuv thread) still passes
// the descriptor on, so the flag comes with the call that makes it.
//
// The link wraps the calls libre and librem make descriptors with
// (sipstack_libre in sipstack/CMakeLists.txt): ld's --wrap=SYMBOL sends
// every reference to SYMBOL in the objects and archives of that link to
// __wrap_SYMBOL, and __real_SYMBOL to the C library's SYMBOL. Each wrapper
// below asks for close-on-exec in the call itself. That reaches libre's code
// where it is linked from its static archives (the add-on); a program that
// links libre.so gets the wrappers for its own objects only. Wrapped:
// socket, accept, pipe, epoll_create, open, fopen; the configure step
// checks that libre and librem make descriptors with no other call. Not
// wrapped: freopen (only libre's sys_daemon calls it, to put /dev/null on
// the standard streams, which children are meant to inherit).
//
// All wrappers live in this one object: linking it in for one of them
// (--undefined=__wrap_socket) brings all of them.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

int __real_socket(int domain, int type, int protocol);
int __real_open(const char* path, int flags, ...);
FILE* __real_fopen(const char* path, const char* mode);

int __wrap_socket(int domain, int type, int protocol) { return __real_socket(domain, type | SOCK_CLOEXEC, protocol); }

int __wrap_accept(int fd, struct sockaddr* addr, socklen_t* len) { return accept4(fd, addr, len, SOCK_CLOEXEC); }

int __wrap_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }

int __wrap_epoll_create(int size) {
  // epoll_create's own check; epoll_create1 has no size.
  if (size <= 0) {
    errno = EINVAL;
    return -1;
  }
  return epoll_create1(EPOLL_CLOEXEC);
}

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return __real_open(path, flags | O_CLOEXEC, mode);
}

// The C library reads only the first seven characters of a mode: the "e"
// (close-on-exec) goes right after the first one.
FILE* __wrap_fopen(const char* path, const char* mode) {
  char withCloexec[16];
  const size_t length = mode ? strlen(mode) : 0;
  if (length == 0 || length + 2 > sizeof withCloexec) {
    errno = EINVAL;
    return nullptr;
  }
  withCloexec[0] = mode[0];
  withCloexec[1] = 'e';
  memcpy(withCloexec + 2, mode + 1, length);  // the rest and its terminating zero
  return __real_fopen(path, withCloexec);
}

}  // extern "C"
