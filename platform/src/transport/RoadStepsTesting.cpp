// The testing API's side of the road's step records: the platform's hooks
// record through this library's own copy of the recorder, so a process that
// was started without TOVELIN_ROAD_STEPS turns it on here.
#include <PlatformTesting/CameradTesting.h>

#include "RoadSteps.h"

bool platform_testing::recordRoadSteps(const char* folder) {
  return folder != nullptr && *folder != '\0' && tovelin::road_steps::startRecording(folder);
}
