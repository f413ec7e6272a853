// The camera identity and frame shape as the bridge holds them. They are
// the generated contract the Camera Extension publishes from, so the two
// deliverables agree by construction; the names here are the bridge's own.
#pragma once

#include <TovelinIdentity.h>

#include <cstddef>
#include <cstdint>

namespace bridge {

inline constexpr const char* kProductName = tovelin::identity::kProductName;
inline constexpr const char* kCameraName = tovelin::identity::kCameraName;
// Compared ignoring case against each device's unique identifier.
inline constexpr const char* kDeviceIdentifier = tovelin::identity::kDeviceUID;
// Compared exactly, byte for byte, against each stream's name.
inline constexpr const char* kSinkStreamName = tovelin::identity::kSinkStreamName;
inline constexpr const char* kExtensionIdentifier = tovelin::identity::kExtensionIdentifier;

inline constexpr uint32_t kFrameWidth = tovelin::identity::kFrameWidth;
inline constexpr uint32_t kFrameHeight = tovelin::identity::kFrameHeight;
inline constexpr uint32_t kFrameRate = tovelin::identity::kFrameRate;
inline constexpr size_t kRowBytes = tovelin::identity::kFrameRowBytes;
inline constexpr size_t kFrameBytes = tovelin::identity::kFrameBytes;

}  // namespace bridge
