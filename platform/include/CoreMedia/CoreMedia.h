// CoreMedia stand-in: times, the host clock, format descriptions, sample
// buffers and simple queues.
//
// Promises: the host clock reads the Mach clock (mach/mach_time.h), so under a
// manual clock it follows the test's time; CMClockGetTime returns nanoseconds
// (timescale 1,000,000,000). A ready sample buffer keeps its own references to
// its image buffer and format description. A simple queue is a thread-safe
// bounded FIFO of bare pointers that never retains its elements: enqueueing
// into a full queue fails with kCMSimpleQueueError_QueueIsFull and changes
// nothing.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>
#include <PlatformExport.h>

// Times.
using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
using CMTimeEpoch = int64_t;
using CMTimeFlags = uint32_t;
inline constexpr CMTimeFlags kCMTimeFlags_Valid = 1u << 0;

struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};
PLATFORM_EXPORT extern const CMTime kCMTimeInvalid;
PLATFORM_EXPORT extern const CMTime kCMTimeZero;

PLATFORM_EXPORT CMTime CMTimeMake(int64_t value, int32_t timescale);
PLATFORM_EXPORT double CMTimeGetSeconds(CMTime time);
// -1, 0 or 1; an invalid time compares lower than every valid one.
PLATFORM_EXPORT int32_t CMTimeCompare(CMTime a, CMTime b);
inline bool CMTIME_IS_VALID(CMTime time) { return (time.flags & kCMTimeFlags_Valid) != 0; }
inline bool CMTIME_IS_INVALID(CMTime time) { return !CMTIME_IS_VALID(time); }

// The host clock.
struct OpaqueCMClock;
using CMClockRef = OpaqueCMClock*;
// Borrowed; the one host clock lives for the life of the process.
PLATFORM_EXPORT CMClockRef CMClockGetHostTimeClock();
PLATFORM_EXPORT CMTime CMClockGetTime(CMClockRef clock);
// Converts between CMTime and Mach ticks.
PLATFORM_EXPORT uint64_t CMClockConvertHostTimeToSystemUnits(CMTime hostTime);
PLATFORM_EXPORT CMTime CMClockMakeHostTimeFromSystemUnits(uint64_t hostTime);

// Format descriptions.
struct opaqueCMFormatDescription;
using CMFormatDescriptionRef = const opaqueCMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
using CMVideoCodecType = FourCharCode;
using CMMediaType = FourCharCode;
inline constexpr CMMediaType kCMMediaType_Video = FourCC("vide");

struct CMVideoDimensions {
  int32_t width;
  int32_t height;
};

inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMFormatDescriptionError_AllocationFailed = -12711;

PLATFORM_EXPORT CFTypeID CMFormatDescriptionGetTypeID();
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
struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};

struct opaqueCMSampleBuffer;
using CMSampleBufferRef = opaqueCMSampleBuffer*;

inline constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

PLATFORM_EXPORT CFTypeID CMSampleBufferGetTypeID();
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
using CMSimpleQueueRef = opaqueCMSimpleQueue*;

inline constexpr OSStatus kCMSimpleQueueError_AllocationFailed = -12770;
inline constexpr OSStatus kCMSimpleQueueError_RequiredParameterMissing = -12771;
inline constexpr OSStatus kCMSimpleQueueError_ParameterOutOfRange = -12772;
inline constexpr OSStatus kCMSimpleQueueError_QueueIsFull = -12773;

PLATFORM_EXPORT CFTypeID CMSimpleQueueGetTypeID();
PLATFORM_EXPORT OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity,
                                             CMSimpleQueueRef* queueOut);
PLATFORM_EXPORT OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, or null when the queue is empty.
PLATFORM_EXPORT const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
PLATFORM_EXPORT const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
PLATFORM_EXPORT OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue);
PLATFORM_EXPORT int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
PLATFORM_EXPORT int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);
