// A camera client written in plain C, the way one is written against the
// platform's documented C calls: it finds "Tovelin Camera", reads its format
// before any frame, listens for it to go away, streams for a while and
// prints the frame rate it saw.
//
//   tovelin-c-client [--seconds N] [--wait-gone N]
//
// Lines on stdout: found, format, listening, first-frame, frames, and
// "camera gone" when the camera's listener fires (with --wait-gone, it
// waits up to N seconds for that after streaming). Exit status 0, or 1 when
// a step failed (the reason on stderr).
#define _POSIX_C_SOURCE 200809L
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char kCameraName[] = "Tovelin Camera";

// What the callbacks tell the main thread.
typedef struct Events {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  // One flag, not a count: several frames queued before the main thread wakes still leave it at 1,
  // so the reader has to empty the queue each time.
  int framesWaiting;  // the queue-altered callback fired
  int cameraGone;     // a listener heard the camera go
  CMIODeviceID device;
} Events;

static Events gEvents = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0};

static double nowSeconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static CMIOObjectPropertyAddress globalAddress(CMIOObjectPropertySelector selector) {
  CMIOObjectPropertyAddress address = {selector, kCMIOObjectPropertyScopeGlobal,
                                       kCMIOObjectPropertyElementMain};
  return address;
}

// The ids of an object-list property in `scope`; the caller frees them.
static CMIOObjectID* copyIds(CMIOObjectID object, CMIOObjectPropertySelector selector,
                             CMIOObjectPropertyScope scope, UInt32* count) {
  CMIOObjectPropertyAddress address = {selector, scope, kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  *count = 0;
  if (CMIOObjectGetPropertyDataSize(object, &address, 0, NULL, &size) != kCMIOHardwareNoError ||
      size == 0) {
    return NULL;
  }
  CMIOObjectID* ids = malloc(size);
  UInt32 used = 0;
  // The list may shrink between the two calls, so the count comes from the bytes written, not the
  // bytes asked for: 12 bytes used are 3 ids of 4 bytes.
  if (ids == NULL || CMIOObjectGetPropertyData(object, &address, 0, NULL, size, &used, ids) !=
                         kCMIOHardwareNoError) {
    free(ids);
    return NULL;
  }
  *count = used / (UInt32)sizeof(CMIOObjectID);
  return ids;
}

// A name that cannot be read or converted counts as a mismatch, so one such device does not stop
// the search in findDevice.
static int hasName(CMIOObjectID object, const char* name) {
  CMIOObjectPropertyAddress address = globalAddress(kCMIOObjectPropertyName);
  CFStringRef value = NULL;
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(object, &address, 0, NULL, sizeof(value), &used, &value) !=
      kCMIOHardwareNoError) {
    return 0;
  }
  CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(value), kCFStringEncodingUTF8) + 1;
  char* text = malloc((size_t)size);
  int same = text != NULL && CFStringGetCString(value, text, size, kCFStringEncodingUTF8) &&
             strcmp(text, name) == 0;
  free(text);
  CFRelease(value);
  return same;
}

static CMIODeviceID findDevice(const char* name) {
  UInt32 count = 0;
  CMIOObjectID* devices = copyIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices,
                                  kCMIOObjectPropertyScopeGlobal, &count);
  CMIODeviceID found = kCMIOObjectUnknown;
  for (UInt32 i = 0; i < count && found == kCMIOObjectUnknown; ++i) {
    if (hasName(devices[i], name)) found = devices[i];
  }
  free(devices);
  return found;
}

// Both listeners: the device's own (it stopped being alive) and the device
// list's (it is no longer listed).
static OSStatus cameraChanged(CMIOObjectID object, UInt32 count,
                              const CMIOObjectPropertyAddress addresses[], void* clientData) {
  (void)clientData;
  int gone = 0;
  for (UInt32 i = 0; i < count; ++i) {
    if (object != kCMIOObjectSystemObject &&
        addresses[i].mSelector == kCMIODevicePropertyDeviceIsAlive)
      gone = 1;
  }
  // The list notice does not say which device changed, so the camera is looked up again by name.
  // If gEvents.device is 34 and the lookup gives kCMIOObjectUnknown, or the same name under
  // another id, the camera counts as gone. The lookup runs before the mutex is taken, so it does
  // not hold up the main thread.
  if (object == kCMIOObjectSystemObject) gone = findDevice(kCameraName) != gEvents.device;
  if (gone) {
    pthread_mutex_lock(&gEvents.mutex);
    gEvents.cameraGone = 1;
    pthread_cond_broadcast(&gEvents.changed);
    pthread_mutex_unlock(&gEvents.mutex);
  }
  return noErr;
}

static void queueAltered(CMIOStreamID stream, void* token, void* refCon) {
  (void)stream;
  (void)token;
  (void)refCon;
  pthread_mutex_lock(&gEvents.mutex);
  gEvents.framesWaiting = 1;
  pthread_cond_broadcast(&gEvents.changed);
  pthread_mutex_unlock(&gEvents.mutex);
}

// Waits until a callback fired or `deadline` passed; returns what is pending.
static void waitForEvents(double deadline, int* frames, int* gone) {
  pthread_mutex_lock(&gEvents.mutex);
  // The state is checked again after each wake, since a wait can end early. Slices of at most 50
  // ms bring the monotonic deadline back into view often, although the wait itself runs on the
  // wall clock.
  while (!gEvents.framesWaiting && !gEvents.cameraGone && nowSeconds() < deadline) {
    double until = nowSeconds() + 0.05;
    if (until > deadline) until = deadline;
    struct timespec wake;
    clock_gettime(CLOCK_REALTIME, &wake);
    // pthread_cond_timedwait takes an absolute CLOCK_REALTIME time by default, so the remaining
    // monotonic time is added to the wall clock. With tv_nsec at 980000000 and 50 ms left the sum
    // is 1030000000, which the next lines split into one more second and 30000000 ns.
    long nanoseconds = wake.tv_nsec + (long)((until - nowSeconds()) * 1e9);
    // The clock may pass `until` between the two readings and make the difference negative; the
    // wait then ends at once.
    if (nanoseconds < wake.tv_nsec) nanoseconds = wake.tv_nsec;
    wake.tv_sec += nanoseconds / 1000000000L;
    wake.tv_nsec = nanoseconds % 1000000000L;
    int result = pthread_cond_timedwait(&gEvents.changed, &gEvents.mutex, &wake);
    if (result != 0 && result != ETIMEDOUT) break;
  }
  *frames = gEvents.framesWaiting;
  *gone = gEvents.cameraGone;
  // Cleared under the mutex before the caller drains the queue, so a frame that arrives during the
  // drain sets it again and is not missed. cameraGone stays set, which lets a departure seen while
  // streaming also end the later wait.
  gEvents.framesWaiting = 0;
  pthread_mutex_unlock(&gEvents.mutex);
}

static int fail(const char* what, OSStatus status) {
  fprintf(stderr, "tovelin-c-client: %s (OSStatus %d)\n", what, (int)status);
  return 1;
}

static int printFormat(CMIOStreamID stream) {
  CMIOObjectPropertyAddress address = globalAddress(kCMIOStreamPropertyFormatDescription);
  CMFormatDescriptionRef format = NULL;
  UInt32 used = 0;
  OSStatus status =
      CMIOObjectGetPropertyData(stream, &address, 0, NULL, sizeof(format), &used, &format);
  if (status != kCMIOHardwareNoError) return fail("cannot read the stream's format", status);
  address = globalAddress(kCMIOStreamPropertyFrameRate);
  Float64 rate = 0;
  status = CMIOObjectGetPropertyData(stream, &address, 0, NULL, sizeof(rate), &used, &rate);
  if (status != kCMIOHardwareNoError) {
    CFRelease(format);
    return fail("cannot read the stream's frame rate", status);
  }
  CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format);
  FourCharCode code = CMFormatDescriptionGetMediaSubType(format);
  // The media subtype is four characters packed high byte first: 0x42475241 prints as 'BGRA'. The
  // rate is rounded to a whole number, so 29.97 shows as 30/1.
  printf("format %dx%d '%c%c%c%c' at %.0f/1\n", (int)size.width, (int)size.height,
         (char)(code >> 24), (char)(code >> 16), (char)(code >> 8), (char)code, rate);
  CFRelease(format);
  return 0;
}

int main(int argc, char** argv) {
  double seconds = 3;
  double waitGone = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) {
      seconds = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--wait-gone") == 0) {
      waitGone = atof(argv[i + 1]);
    } else {
      fprintf(stderr, "usage: tovelin-c-client [--seconds N] [--wait-gone N]\n");
      return 2;
    }
  }
  // Line buffering makes each line reach a pipe as soon as it is printed. It has to be set before
  // the first write to stdout.
  setvbuf(stdout, NULL, _IOLBF, 0);

  CMIODeviceID device = findDevice(kCameraName);
  if (device == kCMIOObjectUnknown) return fail("no camera named \"Tovelin Camera\"", 0);
  // Must be set before the listeners are added, because cameraChanged compares against it without
  // taking the mutex.
  gEvents.device = device;
  printf("found \"%s\" device %u\n", kCameraName, (unsigned)device);

  // The camera's picture is the device's input-scope stream.
  UInt32 count = 0;
  CMIOObjectID* streams =
      copyIds(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput, &count);
  if (count == 0) {
    free(streams);
    return fail("the camera has no input stream", 0);
  }
  CMIOStreamID stream = streams[0];
  free(streams);
  if (printFormat(stream) != 0) return 1;

  CMIOObjectPropertyAddress alive = globalAddress(kCMIODevicePropertyDeviceIsAlive);
  CMIOObjectPropertyAddress devices = globalAddress(kCMIOHardwarePropertyDevices);
  // Both listeners are in place before the stream starts, so a departure while streaming is
  // noticed. The second is added only if the first succeeded, so one check covers both.
  OSStatus status = CMIOObjectAddPropertyListener(device, &alive, cameraChanged, NULL);
  if (status == kCMIOHardwareNoError)
    status = CMIOObjectAddPropertyListener(kCMIOObjectSystemObject, &devices, cameraChanged, NULL);
  if (status != kCMIOHardwareNoError) return fail("cannot listen to the camera", status);
  printf("listening\n");

  CMSimpleQueueRef queue = NULL;
  status = CMIOStreamCopyBufferQueue(stream, queueAltered, NULL, &queue);
  if (status != kCMIOHardwareNoError) return fail("cannot copy the buffer queue", status);
  status = CMIODeviceStartStream(device, stream);
  if (status != kCMIOHardwareNoError) return fail("cannot start the stream", status);

  long frames = 0;
  double first = 0;
  double last = 0;
  int gone = 0;
  const double end = nowSeconds() + seconds;
  while (nowSeconds() < end && !gone) {
    int waiting = 0;
    waitForEvents(end, &waiting, &gone);
    const void* sample;
    // One wake can stand for several frames, so the queue is emptied. Each dequeued sample carries
    // a reference that has to be released here.
    while ((sample = CMSimpleQueueDequeue(queue)) != NULL) {
      last = nowSeconds();
      if (frames++ == 0) {
        first = last;
        printf("first-frame\n");
      }
      CFRelease(sample);
    }
  }
  // Intervals are timed, not frames: 91 frames with 3 s between the first and the last give 90 / 3
  // = 30.0. With fewer than two frames, or no time between them, the rate is 0.
  double fps = frames > 1 && last > first ? (double)(frames - 1) / (last - first) : 0;
  printf("frames %ld fps %.1f\n", frames, fps);

  CMIODeviceStopStream(device, stream);
  CMSimpleQueueRef ended = NULL;
  // Passing no callback takes queueAltered off the stream, and a queue returned here is one more
  // reference to release. Samples still waiting are then released before the queue itself.
  CMIOStreamCopyBufferQueue(stream, NULL, NULL, &ended);
  if (ended != NULL) CFRelease(ended);
  const void* sample;
  while ((sample = CMSimpleQueueDequeue(queue)) != NULL) CFRelease(sample);
  CFRelease(queue);

  const double giveUp = nowSeconds() + waitGone;
  // Skipped when the camera already went or waitGone is 0. A wake caused by a leftover frame flag
  // just goes round again.
  while (!gone && nowSeconds() < giveUp) {
    int waiting = 0;
    waitForEvents(giveUp, &waiting, &gone);
  }
  if (gone) printf("camera gone\n");

  CMIOObjectRemovePropertyListener(kCMIOObjectSystemObject, &devices, cameraChanged, NULL);
  CMIOObjectRemovePropertyListener(device, &alive, cameraChanged, NULL);
  return waitGone > 0 && !gone ? fail("the camera did not go away", 0) : 0;
}
