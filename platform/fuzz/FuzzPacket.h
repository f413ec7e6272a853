// What a fuzz input means, shared by the decoder fuzzers and the program
// that writes their seeds: a packet as a peer could put it on the socket,
// with the descriptors that travel with it.
//
// Input layout: one byte, the number of descriptors (taken modulo 8); one
// byte per descriptor, its kind (modulo kDescriptorKinds); the rest is the
// packet, sent as it is, however wrong its header. The receiving side
// reads it with the same receiver camerad and every client use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/PacketSocket.h"

namespace platform::fuzzing {

enum class DescriptorKind : uint8_t {
  SealedMemfd,    // what a frame must carry
  UnsealedMemfd,  // writable memory: must never be taken for a surface
  Pipe,
  Socket,
};
inline constexpr uint8_t kDescriptorKinds = 4;
inline constexpr size_t kMostDescriptors = 7;

// Encodes a packet and its descriptors as a fuzz input.
std::vector<uint8_t> makeInput(std::span<const DescriptorKind> descriptors,
                               std::span<const uint8_t> packet);

// Sends the input's packet with its descriptors over a socket pair and
// receives it; the message when the receiver accepted it.
std::optional<protocol::Message> receiveInput(const uint8_t* data, size_t size);

}  // namespace platform::fuzzing
