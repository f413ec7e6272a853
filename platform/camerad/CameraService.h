// The camera service of the machine: publishing, the device-side queries,
// stream starts and stops routed to the extension, and the status report
// that cameractl shows.
//
// Starts and stops: each client start of a stream becomes exactly one
// ClientStart request to the extension (which authorises, then starts), and
// brokers the link the stream's frames travel on between the client and the
// extension (one end with the ClientStart, the other to the client with
// StreamLinkOpened just before its reply), so that only a client camerad
// let start the stream ever reaches its extension; camerad sees no frame. A
// second start by a client that already started the stream fails with
// kCMIOHardwareIllegalOperationError; each client stop becomes one
// ClientStop.
//
// Bound: a client has at most kMaxStreamRequestsInFlight starts and stops
// with an extension unanswered; while it has, camerad does not read it, so
// one client's burst waits in its own socket and costs the others nothing.
//
// Clients that asked for WatchDevices are told of changes as they happen
// (PropertiesChanged): the device list when a camera is published or goes,
// DeviceIsAlive of each device that goes (before the list), and
// DeviceIsRunningSomewhere when a device's first stream starts or its last
// one stops. A client that goes away has each of its started streams
// stopped. When an extension goes away (or unpublishes), its devices and
// streams vanish and later calls naming them fail; the same extension may
// publish again and gets new ids.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "CameraRegistry.h"
#include "Daemon.h"
#include "protocol/ControlMessages.h"

namespace camerad {

class CameraService {
 public:
  static constexpr size_t kMaxStreamRequestsInFlight = 4;

  explicit CameraService(Daemon& daemon);
  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;

  platform::protocol::StatusReport statusReport();
  // Called whenever a client asks for the device list, before it is answered
  // (the system-extension manager starts the extensions that are not running).
  void addDeviceListObserver(std::function<void()> observer) {
    deviceListObservers_.push_back(std::move(observer));
  }

 private:
  bool onListDevices(Peer& peer, platform::protocol::Message&& message);
  bool onDescribeObject(Peer& peer, platform::protocol::Message&& message);
  bool onStartStream(Peer& peer, platform::protocol::Message&& message);
  bool onStopStream(Peer& peer, platform::protocol::Message&& message);
  bool onWatchDevices(Peer& peer, platform::protocol::Message&& message);
  bool onPublish(Peer& peer, platform::protocol::Message&& message);
  bool onUnpublish(Peer& peer, platform::protocol::Message&& message);
  bool onScheduledOutput(Peer& peer, platform::protocol::Message&& message);
  bool onStatusQuery(Peer& peer, platform::protocol::Message&& message);
  // Runs `then` once the extensions' counts of their links are recent.
  void withLinkCounts(std::function<void()> then);
  void linkCountsArrived();
  void addLinkCounts(platform::protocol::StatusReport& report);
  void onPeerClosed(Peer& peer);

  // The stream of a start or stop, checked against its device; null once the
  // client has been answered with the status that refuses it.
  StreamRecord* streamOrRefuse(Peer& client, uint64_t requestId,
                               const platform::protocol::StreamRequest& request);
  // Tells the extension that a client stopped a stream; `done` gets its status.
  void sendClientStop(StreamRecord& stream, Peer& client, std::function<void(int32_t)> done);
  void removeStreams(std::vector<StreamRecord> removed);
  void reply(Peer& peer, uint64_t requestId, int32_t status);
  // Tells every watching client that these properties of the object changed.
  void propertiesChanged(uint32_t objectId, std::vector<uint32_t> selectors);
  // After a device's streams were started or stopped: tells the watchers
  // when that changed whether it runs somewhere.
  void runningMayHaveChanged(uint32_t deviceId, bool wasRunning);
  // A start or stop of the client went to its extension, or was answered.
  void streamRequestSent(PeerId client);
  void streamRequestAnswered(PeerId client);

  Daemon& daemon_;
  CameraRegistry registry_;
  uint64_t lastStartToken_ = 0;
  // The extensions whose streams each client started, told when the client goes.
  std::map<PeerId, std::set<PeerId>> extensionsOfClient_;
  // Each client's starts and stops its extensions have not answered yet.
  std::map<PeerId, size_t> streamRequestsInFlight_;
  std::set<PeerId> publishers_;
  std::set<PeerId> watchers_;
  std::vector<std::function<void()>> deviceListObservers_;
  // Each publishing extension's last counts of its links, when they came,
  // the questions still unanswered, and the status queries waiting for them.
  std::map<PeerId, platform::protocol::LinkCountsReply> linkCounts_;
  std::chrono::steady_clock::time_point linkCountsAt_{};
  size_t linkCountsPending_ = 0;
  std::vector<std::function<void()>> linkCountsWaiters_;
};

}  // namespace camerad
