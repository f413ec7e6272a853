/*
 * Keeps published devices and their streams in two maps keyed by object id, linked both ways: a
 * device lists its stream ids and a stream names its device. Publishing fills both maps and
 * unpublishing empties both, so an id in a device's list can be looked up among the streams
 * without a check. Running state is not stored but worked out from the clients recorded in each
 * stream's startedBy, which callers change through the pointers and references handed out here.
 */
#include "CameraRegistry.h"

#include <CoreMediaIO/CMIOHardware.h>

#include <algorithm>
#include <set>

namespace camerad {

using platform::protocol::ObjectDescription;
using platform::protocol::ObjectType;
using platform::protocol::PublishReply;
using platform::protocol::PublishRequest;
using platform::protocol::StreamDirection;

namespace {

// Sink streams are listed in the output scope and source streams in the
// input scope, unless the extension asked for other scopes.
std::vector<uint32_t> scopesOf(const platform::protocol::PublishedStream& stream) {
  if (!stream.scopeOverride.empty()) return stream.scopeOverride;
  return {stream.direction == StreamDirection::Sink ? kCMIODevicePropertyScopeOutput
                                                    : kCMIODevicePropertyScopeInput};
}

}  // namespace

// Every check comes before the first change, so a refusal leaves the maps, the id counter and the
// reply untouched.
int32_t CameraRegistry::publish(PeerId owner, const PublishRequest& request, PublishReply* reply) {
  std::set<platform::protocol::Uuid> seen;
  for (const auto& [id, device] : devices_) {
    // A token clashes only within one owner; two owners may use the same number.
    if (device.owner == owner && device.providerToken == request.providerToken) {
      return kCMIOHardwareIllegalOperationError;
    }
    seen.insert(device.published.uuid);
  }
  for (const auto& device : request.devices) {
    // The set already holds the published identifiers and grows with the request's own, so a
    // request that names one device identifier twice is refused as well.
    if (!seen.insert(device.uuid).second) return kCMIOHardwareIllegalOperationError;
  }

  for (const auto& published : request.devices) {
    DeviceRecord device;
    // A device takes its id before its streams do: counting from 32, a device with two streams
    // gets 32, 33 and 34, and the next device 35. The reply lists stream ids in one flat run, in
    // request order across devices.
    device.id = nextObjectId_++;
    device.owner = owner;
    device.providerToken = request.providerToken;
    device.published = published;
    reply->deviceIds.push_back(device.id);
    for (const auto& publishedStream : published.streams) {
      StreamRecord stream;
      stream.id = nextObjectId_++;
      stream.deviceId = device.id;
      stream.owner = owner;
      stream.published = publishedStream;
      stream.scopes = scopesOf(publishedStream);
      device.streamIds.push_back(stream.id);
      reply->streamIds.push_back(stream.id);
      streams_.emplace(stream.id, std::move(stream));
    }
    devices_.emplace(device.id, std::move(device));
  }
  return 0;
}

std::vector<StreamRecord> CameraRegistry::unpublish(PeerId owner,
                                                    std::optional<uint64_t> providerToken) {
  std::vector<StreamRecord> removed;
  for (auto it = devices_.begin(); it != devices_.end();) {
    const DeviceRecord& device = it->second;
    if (device.owner != owner || (providerToken && device.providerToken != *providerToken)) {
      ++it;
      continue;
    }
    for (uint32_t streamId : device.streamIds) {
      auto found = streams_.find(streamId);
      if (found == streams_.end()) continue;
      // The record leaves with its startedBy intact, so the caller can still see who had the
      // stream started.
      removed.push_back(std::move(found->second));
      streams_.erase(found);
    }
    it = devices_.erase(it);
  }
  return removed;
}

DeviceRecord* CameraRegistry::device(uint32_t id) {
  auto found = devices_.find(id);
  // Map entries do not move, so the pointer holds until this device is unpublished.
  return found == devices_.end() ? nullptr : &found->second;
}

StreamRecord* CameraRegistry::stream(uint32_t id) {
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second;
}

bool CameraRegistry::runningSomewhere(uint32_t deviceId) const {
  auto found = devices_.find(deviceId);
  if (found == devices_.end()) return false;
  // One started stream is enough; an unknown device or one without streams counts as not running.
  for (uint32_t streamId : found->second.streamIds) {
    if (!streams_.at(streamId).startedBy.empty()) return true;
  }
  return false;
}

std::vector<uint32_t> CameraRegistry::deviceIds() const {
  std::vector<uint32_t> ids;
  for (const auto& [id, device] : devices_) ids.push_back(id);
  return ids;
}

std::optional<ObjectDescription> CameraRegistry::describe(uint32_t id) const {
  ObjectDescription description;
  description.id = id;
  if (id == kSystemObjectId) {
    description.type = ObjectType::System;
    return description;
  }
  // Devices and streams share one counter, so an id is found in at most one of the two maps and
  // the order of these lookups does not matter.
  if (auto found = devices_.find(id); found != devices_.end()) {
    const DeviceRecord& device = found->second;
    description.type = ObjectType::Device;
    description.name = device.published.name;
    description.uid = platform::protocol::uuidText(device.published.uuid);
    description.manufacturer = device.published.manufacturer;
    description.model = device.published.model;
    description.transportType = device.published.transportType;
    for (uint32_t streamId : device.streamIds) {
      const StreamRecord& stream = streams_.at(streamId);
      description.runningSomewhere = description.runningSomewhere || !stream.startedBy.empty();
      description.streams.push_back({stream.id, stream.published.direction, stream.scopes});
    }
    return description;
  }
  if (auto found = streams_.find(id); found != streams_.end()) {
    const StreamRecord& stream = found->second;
    description.type = ObjectType::Stream;
    description.name = stream.published.name;
    description.deviceId = stream.deviceId;
    description.direction = stream.published.direction;
    description.scopes = stream.scopes;
    description.formats = stream.published.formats;
    return description;
  }
  return std::nullopt;
}

}  // namespace camerad
