// The device-side questions a process asks camerad: which cameras exist,
// what an object is, start and stop. Used by the CoreMediaIO device calls
// and by camera discovery (AVFoundation).
//
// Thread-safety: any thread except the connection's reader thread (each
// call waits for camerad's answer).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <vector>

#include "protocol/CameraMessages.h"

namespace platform::transport {

// The published devices' ids in publish order; nothing when camerad is unreachable.
std::optional<std::vector<uint32_t>> listDeviceIds();
// camerad's description of an object; *status is kCMIOHardwareBadObjectError
// for an unknown id (or with camerad unreachable).
std::optional<protocol::ObjectDescription> describeObject(uint32_t objectId, OSStatus* status);

// camerad's status for the start or stop of a stream by this process.
OSStatus startStream(uint32_t deviceId, uint32_t streamId);
OSStatus stopStream(uint32_t deviceId, uint32_t streamId);

}  // namespace platform::transport
