// What C's view of dispatch (DispatchC.cpp, which cannot see the C++ types)
// asks of the queues. Private to the platform.
#pragma once

struct dispatch_queue_s;

namespace platform::dispatch {

// A new serial queue with one reference for the caller.
dispatch_queue_s* createRetainedQueue(const char* label);
// The main queue, borrowed.
dispatch_queue_s* mainQueue();
const char* queueLabel(dispatch_queue_s* queue);

}  // namespace platform::dispatch
