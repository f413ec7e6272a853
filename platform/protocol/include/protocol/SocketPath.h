// Where camerad's socket is, as every process of the machine finds it.
//
// CAMERAD_SOCKET when set; otherwise $XDG_RUNTIME_DIR/tovelin/camerad.sock;
// otherwise /tmp/tovelin-<uid>/camerad.sock. Read at each call, so a process
// that changes its environment reaches the new camerad on its next connect.
#pragma once

#include <string>

#include "protocol/UniqueFd.h"

namespace platform::protocol {

std::string defaultSocketPath();
std::string configuredSocketPath();

// A connected, blocking, close-on-exec SOCK_SEQPACKET socket, or an invalid fd
// (errno says why) when nobody listens at `path`.
UniqueFd connectToSocket(const std::string& path);

}  // namespace platform::protocol
