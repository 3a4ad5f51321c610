#include "core/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lurvik::core {

int NewStreamSocket(int family) {
#if defined(SOCK_CLOEXEC)
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  // The flag follows the creation at once; spawns on these systems close every descriptor they
  // were not told to keep, so the window does not leak into commands.
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

int AcceptStream(int listenFd) {
#if defined(__linux__)
  // accept4 never passes the listener's O_NONBLOCK on, and sets close-on-exec atomically.
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
#else
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // BSD systems hand the listener's O_NONBLOCK down to accepted sockets.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#endif
  SuppressSigPipe(fd);
  return fd;
}

int SendNoSignalFlag() {
#if defined(MSG_NOSIGNAL)
  return MSG_NOSIGNAL;
#else
  return 0;  // SuppressSigPipe set SO_NOSIGPIPE on the socket instead
#endif
}

void SuppressSigPipe(int fd) {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;  // MSG_NOSIGNAL on every send does it
#endif
}

}  // namespace lurvik::core
