// The system calls on stream sockets whose spelling differs between Linux and macOS: creating and
// accepting descriptors that are close-on-exec, and writing to a peer that went away without the
// process receiving SIGPIPE. Everything else about sockets is plain POSIX and stays with its
// callers. Thread-safe.
#pragma once

namespace lurvik::core {

// A new stream socket of the given family, close-on-exec (the daemon starts shell commands, and a
// socket leaked into one would keep a client's connection open for as long as the command runs).
// Returns the descriptor, or -1 with errno set.
int NewStreamSocket(int family);

// Accepts a connection on a non-blocking listener and returns it close-on-exec, blocking, and
// such that writing to it after the peer left fails with EPIPE instead of raising SIGPIPE.
// Returns -1 with errno set when nothing could be accepted.
int AcceptStream(int listenFd);

// The flags a send on a socket from AcceptStream or NewStreamSocket adds so that it never raises
// SIGPIPE: MSG_NOSIGNAL where the system has it; elsewhere the socket itself carries the option.
int SendNoSignalFlag();

// Sets the socket option that keeps writes from raising SIGPIPE where the system has one
// (SO_NOSIGPIPE, macOS); a no-op elsewhere, where SendNoSignalFlag does the work per send.
void SuppressSigPipe(int fd);

}  // namespace lurvik::core
