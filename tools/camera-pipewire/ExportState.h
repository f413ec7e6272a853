// What the exporter does when the camera comes and goes and when PipeWire
// consumers link and leave: offer or withdraw the node, start or stop the
// camera's output stream. Kept apart from both APIs so that every order of
// those events can be checked without a camera or a PipeWire server.
//
// Thread-safety: none; the exporter calls it from its one loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace camera_pipewire {

enum class ExportAction {
  OfferNode,     // create the PipeWire node for the listed device
  WithdrawNode,  // destroy the node
  StartCamera,   // start the device's output stream
  StopCamera,    // stop it
};

class ExportState {
 public:
  // The device the latest poll found (its object id), or none. A different
  // id means the camera went and came back between two polls: the old node
  // goes and a new one is offered. The same device again retries a start
  // that failed while consumers are still waiting.
  std::vector<ExportAction> deviceListed(std::optional<uint32_t> device);

  // Whether the node has at least one consumer streaming from it. Reports
  // that arrive while no node is offered (a node being torn down) change
  // nothing.
  std::vector<ExportAction> consumersActive(bool active);

  // The camera refused to start: it counts as stopped, and the next report
  // of active consumers tries again.
  void startFailed() { cameraStarted_ = false; }

  std::optional<uint32_t> device() const { return device_; }
  bool cameraStarted() const { return cameraStarted_; }

 private:
  std::optional<uint32_t> device_;
  bool consumers_ = false;
  bool cameraStarted_ = false;
};

}  // namespace camera_pipewire
