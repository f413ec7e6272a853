// CoreMedia stand-in: times, the host clock, format descriptions, sample
// buffers and simple queues.
//
// Promises: the host clock reads the Mach clock (mach/mach_time.h), so under a
// manual clock it follows the test's time; CMClockGetTime returns nanoseconds
// (timescale 1,000,000,000). A ready sample buffer keeps its own references to
// its image buffer and format description. A simple queue is a thread-safe
// bounded FIFO of bare pointers that never retains its elements: enqueueing
// into a full queue fails with kCMSimpleQueueError_QueueIsFull and changes
// nothing. Plain C: usable from C and C++.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <PlatformExport.h>

PLATFORM_BEGIN_C_DECLS

// Times.
typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;
PLATFORM_CONSTANT(CMTimeFlags, kCMTimeFlags_Valid, 1u << 0);
PLATFORM_CONSTANT(CMTimeFlags, kCMTimeFlags_HasBeenRounded, 1u << 1);
PLATFORM_CONSTANT(CMTimeFlags, kCMTimeFlags_PositiveInfinity, 1u << 2);
PLATFORM_CONSTANT(CMTimeFlags, kCMTimeFlags_NegativeInfinity, 1u << 3);
PLATFORM_CONSTANT(CMTimeFlags, kCMTimeFlags_Indefinite, 1u << 4);

typedef struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;
PLATFORM_EXPORT extern const CMTime kCMTimeInvalid;
PLATFORM_EXPORT extern const CMTime kCMTimeZero;
PLATFORM_EXPORT extern const CMTime kCMTimePositiveInfinity;
PLATFORM_EXPORT extern const CMTime kCMTimeNegativeInfinity;
PLATFORM_EXPORT extern const CMTime kCMTimeIndefinite;

PLATFORM_EXPORT CMTime CMTimeMake(int64_t value, int32_t timescale);
PLATFORM_EXPORT Float64 CMTimeGetSeconds(CMTime time);
// -1, 0 or 1; an invalid time compares lower than every valid one.
PLATFORM_EXPORT int32_t CMTimeCompare(CMTime a, CMTime b);
// a - b. Invalid when either is invalid (or the epochs differ); indefinite
// when either is indefinite; an infinity minus the same infinity is invalid,
// otherwise an infinite operand decides the sign of an infinite result.
// Finite times: in their common timescale when they share one or their least
// common multiple fits, else in the larger one, rounded toward zero and
// flagged kCMTimeFlags_HasBeenRounded; a difference that overflows is the
// infinity of its sign.
PLATFORM_EXPORT CMTime CMTimeSubtract(CMTime a, CMTime b);
#define CMTIME_IS_VALID(time) ((Boolean)(((time).flags & kCMTimeFlags_Valid) != 0))
#define CMTIME_IS_INVALID(time) (!CMTIME_IS_VALID(time))
#define CMTIME_IS_POSITIVE_INFINITY(time) \
  ((Boolean)(CMTIME_IS_VALID(time) && ((time).flags & kCMTimeFlags_PositiveInfinity) != 0))
#define CMTIME_IS_NEGATIVE_INFINITY(time) \
  ((Boolean)(CMTIME_IS_VALID(time) && ((time).flags & kCMTimeFlags_NegativeInfinity) != 0))
#define CMTIME_IS_INDEFINITE(time) \
  ((Boolean)(CMTIME_IS_VALID(time) && ((time).flags & kCMTimeFlags_Indefinite) != 0))
#define CMTIME_IS_NUMERIC(time)                                                                  \
  ((Boolean)(((time).flags & (kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity |              \
                              kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite)) ==       \
             kCMTimeFlags_Valid))

// The host clock.
struct OpaqueCMClock;
typedef struct OpaqueCMClock* CMClockRef;
// Borrowed; the one host clock lives for the life of the process.
PLATFORM_EXPORT CMClockRef CMClockGetHostTimeClock(void);
PLATFORM_EXPORT CMTime CMClockGetTime(CMClockRef clock);
// Converts between CMTime and Mach ticks.
PLATFORM_EXPORT uint64_t CMClockConvertHostTimeToSystemUnits(CMTime hostTime);
PLATFORM_EXPORT CMTime CMClockMakeHostTimeFromSystemUnits(uint64_t hostTime);

// Format descriptions.
struct opaqueCMFormatDescription;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;
typedef FourCharCode CMVideoCodecType;
typedef FourCharCode CMMediaType;
PLATFORM_CONSTANT(CMMediaType, kCMMediaType_Video, PLATFORM_FOURCC('v', 'i', 'd', 'e'));

typedef struct CMVideoDimensions {
  int32_t width;
  int32_t height;
} CMVideoDimensions;

PLATFORM_CONSTANT(OSStatus, kCMFormatDescriptionError_InvalidParameter, -12710);
PLATFORM_CONSTANT(OSStatus, kCMFormatDescriptionError_AllocationFailed, -12711);

PLATFORM_EXPORT CFTypeID CMFormatDescriptionGetTypeID(void);
PLATFORM_EXPORT OSStatus CMVideoFormatDescriptionCreate(
    CFAllocatorRef allocator, CMVideoCodecType codecType, int32_t width, int32_t height,
    CFDictionaryRef extensions, CMVideoFormatDescriptionRef* formatDescriptionOut);
PLATFORM_EXPORT OSStatus
CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                             CMVideoFormatDescriptionRef* formatDescriptionOut);
PLATFORM_EXPORT CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef description);
PLATFORM_EXPORT FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
PLATFORM_EXPORT CMVideoDimensions
CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);
// True when the image buffer has the description's pixel format and size.
PLATFORM_EXPORT Boolean CMVideoFormatDescriptionMatchesImageBuffer(
    CMVideoFormatDescriptionRef description, CVImageBufferRef imageBuffer);

// Sample buffers.
typedef struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
} CMSampleTimingInfo;

struct opaqueCMSampleBuffer;
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;

PLATFORM_CONSTANT(OSStatus, kCMSampleBufferError_AllocationFailed, -12730);
PLATFORM_CONSTANT(OSStatus, kCMSampleBufferError_RequiredParameterMissing, -12731);
PLATFORM_CONSTANT(OSStatus, kCMSampleBufferError_InvalidMediaFormat, -12743);

PLATFORM_EXPORT CFTypeID CMSampleBufferGetTypeID(void);
// Fails with kCMSampleBufferError_InvalidMediaFormat when the description
// does not match the image buffer.
PLATFORM_EXPORT OSStatus CMSampleBufferCreateReadyWithImageBuffer(
    CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef formatDescription, const CMSampleTimingInfo* sampleTiming,
    CMSampleBufferRef* sampleBufferOut);
// Borrowed references.
PLATFORM_EXPORT CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sampleBuffer);
PLATFORM_EXPORT CMFormatDescriptionRef
CMSampleBufferGetFormatDescription(CMSampleBufferRef sampleBuffer);
PLATFORM_EXPORT CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sampleBuffer);
PLATFORM_EXPORT CMTime CMSampleBufferGetDuration(CMSampleBufferRef sampleBuffer);
PLATFORM_EXPORT CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sampleBuffer);
PLATFORM_EXPORT OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef sampleBuffer,
                                                           CFIndex sampleIndex,
                                                           CMSampleTimingInfo* timingInfoOut);
PLATFORM_EXPORT Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sampleBuffer);

// Simple queues.
struct opaqueCMSimpleQueue;
typedef struct opaqueCMSimpleQueue* CMSimpleQueueRef;

PLATFORM_CONSTANT(OSStatus, kCMSimpleQueueError_AllocationFailed, -12770);
PLATFORM_CONSTANT(OSStatus, kCMSimpleQueueError_RequiredParameterMissing, -12771);
PLATFORM_CONSTANT(OSStatus, kCMSimpleQueueError_ParameterOutOfRange, -12772);
PLATFORM_CONSTANT(OSStatus, kCMSimpleQueueError_QueueIsFull, -12773);

PLATFORM_EXPORT CFTypeID CMSimpleQueueGetTypeID(void);
PLATFORM_EXPORT OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity,
                                             CMSimpleQueueRef* queueOut);
PLATFORM_EXPORT OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, or null when the queue is empty.
PLATFORM_EXPORT const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
PLATFORM_EXPORT const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
PLATFORM_EXPORT OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue);
PLATFORM_EXPORT int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
PLATFORM_EXPORT int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);

PLATFORM_END_C_DECLS
