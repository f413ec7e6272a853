/*
 * Checks that a consumer's descriptor shows the owner's memory live and that the listed attempts
 * to change it fail, and that unsuitable memory is refused. ConsumerDescriptorTest runs the same
 * body over a host surface passed through shareReadOnly() and over an OwnedFrameMemory: the owner
 * writes a byte, the entries of kAttempts try to alter the memory, and the byte is read again
 * through a new mapping. RefusedMemoryTest gives shareReadOnly() descriptors that it must turn
 * down with a reason.
 */
#include "SharedFrameMemory.h"

#include <IOSurface/IOSurface.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace camera_pipewire {
namespace {

constexpr size_t kWidth = 64;
constexpr size_t kHeight = 32;
// 8192 bytes, so the 4096-byte hole tried below would cover the first half, byte 0 included.
constexpr size_t kFrameBytes = kWidth * 4 * kHeight;

struct SurfaceDeleter {
  void operator()(IOSurfaceRef surface) const { CFRelease(surface); }
};
using Surface = std::unique_ptr<std::remove_pointer_t<IOSurfaceRef>, SurfaceDeleter>;

// A surface as the host makes one: sealed memory it writes through its own mapping.
Surface makeHostSurface() {
  const int64_t values[] = {kWidth, kHeight, 4, FourCC("BGRA")};
  const void* keys[] = {kIOSurfaceWidth, kIOSurfaceHeight, kIOSurfaceBytesPerElement,
                        kIOSurfacePixelFormat};
  const void* numbers[4];
  for (int i = 0; i < 4; ++i) numbers[i] = CFNumberCreate(nullptr, kCFNumberSInt64Type, &values[i]);
  CFDictionaryRef properties = CFDictionaryCreate(
      nullptr, keys, numbers, 4, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  Surface surface(IOSurfaceCreate(properties));
  CFRelease(properties);
  // The create calls return references this function owns; the dictionary's value callbacks
  // retained the numbers when it was built, so these can go.
  for (const void* number : numbers) CFRelease(number);
  return surface;
}

// What a consumer could try with the descriptor it is given; each must fail.
struct Attempt {
  const char* what;
  // True means the change got through, so the test expects false.
  std::function<bool(int fd)> succeeds;
};

bool writesThroughMapping(int fd, int flags) {
  void* mapped = ::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (mapped == MAP_FAILED) return false;
  ::munmap(mapped, kFrameBytes);
  return true;
}

// A read-only descriptor still leads to its file under /proc, where a consumer might open it again
// with write access; the seals then have to make `then` fail. A refused reopen counts as a failed
// attempt too.
bool reopenedForWriting(int fd, const std::function<bool(int)>& then) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  Descriptor reopened(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return reopened.valid() && then(reopened.get());
}

bool writes(int fd) {
  // Differs from the 0x11 the owner stores at the same offset, so a write that took effect would
  // show in the later read.
  const uint8_t byte = 0x5a;
  return ::pwrite(fd, &byte, 1, 0) == 1;
}

const Attempt kAttempts[] = {
    {"write()", writes},
    {"a writable shared mapping", [](int fd) { return writesThroughMapping(fd, MAP_SHARED); }},
    {"making the read-only mapping writable",
     [](int fd) {
       void* mapped = ::mmap(nullptr, kFrameBytes, PROT_READ, MAP_SHARED, fd, 0);
       // Also counts as a failed attempt, but firstByteSeen() has shown before the loop that such
       // a mapping can be made.
       if (mapped == MAP_FAILED) return false;
       const bool made = ::mprotect(mapped, kFrameBytes, PROT_READ | PROT_WRITE) == 0;
       ::munmap(mapped, kFrameBytes);
       return made;
     }},
    {"shrinking it", [](int fd) { return ::ftruncate(fd, 0) == 0; }},
    {"punching a hole",
     [](int fd) {
       // The size stays as it is, so the resize seals alone would not stop this; a hole would read
       // back as 0.
       return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
     }},
    {"write() after reopening it read-write",
     [](int fd) { return reopenedForWriting(fd, writes); }},
    {"a writable shared mapping after reopening it read-write",
     [](int fd) {
       return reopenedForWriting(fd, [](int w) { return writesThroughMapping(w, MAP_SHARED); });
     }},
};

// The first byte a consumer sees through a read-only mapping of `fd`.
int firstByteSeen(int fd) {
  void* mapped = ::mmap(nullptr, kFrameBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return -1;
  const int byte = *static_cast<const uint8_t*>(mapped);
  ::munmap(mapped, kFrameBytes);
  return byte;
}

// The consumers' descriptor of memory its owner writes, and the owner's pointer.
struct Shared {
  // Looked up through the fixture on each call, so it must not outlive the fixture; consumerFd is
  // borrowed from there too.
  std::function<uint8_t*()> ownerPixels;
  int consumerFd;
};

class ConsumerDescriptorTest : public testing::TestWithParam<bool /*a host surface*/> {
 protected:
  // Uses EXPECT_* because ASSERT_* cannot return from a function that has a result. A failed setup
  // gives -1 instead, which the test's ASSERT_GE catches before ownerPixels is called on an empty
  // member.
  Shared share() {
    if (GetParam()) {
      surface_ = makeHostSurface();
      EXPECT_NE(surface_, nullptr);
      // Closed at the end of this block; received_ holds a descriptor of its own.
      Descriptor fd(IOSurfaceCreateFileDescriptor(surface_.get()));
      std::string why;
      received_ = shareReadOnly(fd.get(), kFrameBytes, &why);
      EXPECT_TRUE(received_) << why;
      return {[this] { return static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surface_.get())); },
              received_ ? received_->fd.get() : -1};
    }
    std::string why;
    owned_ = OwnedFrameMemory::make(kFrameBytes, &why);
    EXPECT_TRUE(owned_) << why;
    return {[this] { return owned_->data(); }, owned_ ? owned_->fd() : -1};
  }

  Surface surface_;
  std::optional<ReadOnlyMemory> received_;
  std::optional<OwnedFrameMemory> owned_;
};

TEST_P(ConsumerDescriptorTest, ReadsTheOwnersBytesAndCannotChangeThem) {
  const Shared shared = share();
  ASSERT_GE(shared.consumerFd, 0);
  // The same memory, not a copy: what the owner writes later is what the consumer reads.
  shared.ownerPixels()[0] = 0x11;
  EXPECT_EQ(firstByteSeen(shared.consumerFd), 0x11);
  for (const Attempt& attempt : kAttempts) {
    EXPECT_FALSE(attempt.succeeds(shared.consumerFd))
        << "a consumer succeeded with " << attempt.what;
  }
  EXPECT_EQ(firstByteSeen(shared.consumerFd), 0x11);
  // The owner still writes through its own mapping.
  shared.ownerPixels()[0] = 0x22;
  EXPECT_EQ(firstByteSeen(shared.consumerFd), 0x22);
}

INSTANTIATE_TEST_SUITE_P(Memory, ConsumerDescriptorTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "HostSurface" : "OwnFrame"; });

// Memory that must not be handed to consumers as it is.
struct Refused {
  const char* name;
  // A factory, so that the descriptor is opened when the test runs and not when it is registered.
  std::function<Descriptor()> make;
};

Descriptor memfdSealed(size_t size, int seals) {
  Descriptor fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// The seals shareReadOnly() asks for, so that the 8191-byte case gets as far as the length check.
constexpr int kWriteSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;

class RefusedMemoryTest : public testing::TestWithParam<Refused> {};

TEST_P(RefusedMemoryTest, IsNotShared) {
  Descriptor fd = GetParam().make();
  ASSERT_TRUE(fd.valid());
  std::string why;
  EXPECT_FALSE(shareReadOnly(fd.get(), kFrameBytes, &why));
  EXPECT_FALSE(why.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, RefusedMemoryTest,
    testing::Values(
        Refused{"Unsealed", [] { return memfdSealed(kFrameBytes, 0); }},
        Refused{"StillWritable",
                [] { return memfdSealed(kFrameBytes, F_SEAL_SHRINK | F_SEAL_GROW); }},
        Refused{"CanShrink",
                [] { return memfdSealed(kFrameBytes, F_SEAL_GROW | F_SEAL_FUTURE_WRITE); }},
        Refused{"ShorterThanAFrame", [] { return memfdSealed(kFrameBytes - 1, kWriteSealed); }},
        Refused{"NotMemory",
                [] {
                  // F_GET_SEALS fails on a pipe, which leads to the first refusal in
                  // shareReadOnly().
                  int ends[2];
                  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                  ::close(ends[1]);
                  return Descriptor(ends[0]);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camera_pipewire
