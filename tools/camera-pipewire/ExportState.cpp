/*
 * Tracks the offered device, its consumers and the camera's run state, and turns each report into
 * the ordered list of actions the caller must carry out.
 */
#include "ExportState.h"

namespace camera_pipewire {

std::vector<ExportAction> ExportState::deviceListed(std::optional<uint32_t> device) {
  std::vector<ExportAction> actions;
  if (device == device_) {
    if (device_ && consumers_ && !cameraStarted_) {
      // Set when the start is asked for, not when it succeeds; startFailed() takes it back.
      cameraStarted_ = true;
      actions.push_back(ExportAction::StartCamera);
    }
    return actions;
  }
  if (device_) {
    if (cameraStarted_) actions.push_back(ExportAction::StopCamera);
    actions.push_back(ExportAction::WithdrawNode);
  }
  device_ = device;
  // The new node has reported no consumers yet, so replacing 7 by 9 mid-stream gives stop,
  // withdraw, offer and no start.
  consumers_ = false;
  cameraStarted_ = false;
  if (device_) actions.push_back(ExportAction::OfferNode);
  return actions;
}

std::vector<ExportAction> ExportState::consumersActive(bool active) {
  std::vector<ExportAction> actions;
  if (!device_) return actions;
  consumers_ = active;
  if (consumers_ && !cameraStarted_) {
    cameraStarted_ = true;
    actions.push_back(ExportAction::StartCamera);
  } else if (!consumers_ && cameraStarted_) {
    cameraStarted_ = false;
    actions.push_back(ExportAction::StopCamera);
  }
  return actions;
}

}  // namespace camera_pipewire
