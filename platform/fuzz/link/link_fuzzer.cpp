// libFuzzer target: a script of steps by an extension, its viewers and its
// sink's client (LinkScript.h), run against the real surface tables,
// fan-out and outstanding sends over in-memory links, checked after every
// step and at the end (LinkWorld.h).
#include <cstddef>
#include <cstdint>

#include "LinkWorld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::fuzzing::link::LinkWorld world;
  world.run(data, size);
  return 0;
}
