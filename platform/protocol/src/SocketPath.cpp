/*
 * Works out where camerad's socket is and connects to it. CAMERAD_SOCKET wins, then
 * XDG_RUNTIME_DIR, then a folder in /tmp named after the user id; an empty variable counts as
 * unset.
 */
#include "protocol/SocketPath.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::protocol {

std::string defaultSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0')
    return std::string(runtime) + "/tovelin/camerad.sock";
  return "/tmp/tovelin-" + std::to_string(::getuid()) + "/camerad.sock";
}

std::string configuredSocketPath() {
  const char* configured = std::getenv("CAMERAD_SOCKET");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return defaultSocketPath();
}

UniqueFd connectToSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name needs a closing NUL: with a 108-byte sun_path, 107 characters fit and 108 do not.
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Closing the socket may change errno, and the caller should see why connect failed.
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

}  // namespace platform::protocol
