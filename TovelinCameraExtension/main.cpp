// The Camera Extension program: builds the camera, starts the framework's
// service with it, and gives the main thread to the dispatch main loop for
// the life of the process.
#include "TovelinCameraProvider.h"

int main() {
  using namespace tovelin::extension;
  // Held for the life of the process: runMainLoop never returns.
  const auto providerSource = TovelinProviderSource::create();
  startService(providerSource->provider());
  runMainLoop();
}
