// The Camera Extension program: builds the camera, starts the framework's
// service with it, and gives the main thread to the dispatch main loop for
// the life of the process.
//
// Bounded whatever clients and the camera service do: black frames come
// from a pool of at most kMaxPoolBuffers buffers and are dropped, not
// queued, while they are all out; sink buffers are forwarded, never kept;
// the platform holds at most 32 of the process's frames for its viewers.
#include "TovelinCameraProvider.h"

int main() {
  using namespace tovelin::extension;
  // Held for the life of the process: runMainLoop never returns.
  const auto providerSource = TovelinProviderSource::create();
  startService(providerSource->provider());
  runMainLoop();
}
