// A camera that the test publishes itself over a raw connection, playing
// its extension on the wire, while the test process uses the camera
// through the device interface as an application or the host does: the
// suites that check what a client's end of a link accepts.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include "CameradFixture.h"
#include "RawPeer.h"

namespace camerad_testing {

class RawPublisherTest : public CameradTest {
 protected:
  explicit RawPublisherTest(platform::protocol::StreamDirection direction)
      : direction_(direction) {}

  void SetUp() override;
  // Ends this process's registration and lets go of what its queue holds.
  void TearDown() override;

  // Registers `callback` (with `refCon`) for the stream and starts it from
  // this process, answering camerad's ClientStart as the extension; the
  // extension's end of the link, or none when the start failed.
  platform::UniqueFd startFromThisProcess(CMIODeviceStreamQueueAlteredProc callback, void* refCon);

  platform::UniqueFd extension_;
  CMIODeviceID device_ = 0;
  CMIOStreamID stream_ = 0;
  CMSimpleQueueRef queue_ = nullptr;

 private:
  const platform::protocol::StreamDirection direction_;
};

}  // namespace camerad_testing
