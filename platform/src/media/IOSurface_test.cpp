/*
 * Tests the IOSurface calls from creation to sharing with another process. A surface is created,
 * its memfd duplicated, and the descriptor looked up again, in this process or in a forked child,
 * to show that the receiver can read the bytes but not write, resize or remap them. Further tests
 * pin down the lookup cache, and two parameterized suites feed in bad properties and bad
 * descriptors. Lookup consumes its descriptor, so tests that need the memory afterwards take its
 * identity or a duplicate beforehand.
 */
#include <IOSurface/IOSurface.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "MediaTestSupport.h"
#include "protocol/UniqueFd.h"

namespace {

using media_testing::own;
using media_testing::Owned;
using platform::UniqueFd;

constexpr size_t kWidth = 64;
constexpr size_t kHeight = 32;
constexpr size_t kBytesPerRow = kWidth * 4;
constexpr size_t kSize = kBytesPerRow * kHeight;  // 8192: two pages
constexpr OSType kBGRA = FourCC("BGRA");

// Gives no row length, so IOSurfaceCreate derives it: 64 pixels of 4 bytes make the 256 of
// kBytesPerRow.
Owned<IOSurfaceRef> makeSurface(size_t width = kWidth, size_t height = kHeight) {
  auto properties = media_testing::integers({{kIOSurfaceWidth, int64_t(width)},
                                             {kIOSurfaceHeight, int64_t(height)},
                                             {kIOSurfaceBytesPerElement, 4},
                                             {kIOSurfacePixelFormat, kBGRA}});
  return own(IOSurfaceCreate(properties.get()));
}

// Identity of the file behind a descriptor, to tell later whether that very
// descriptor is still open (its number may be reused by another thread).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

FileIdentity identify(int fd) {
  // Zeroed because the result of fstat is not checked: a failed call yields the identity 0, 0.
  struct stat status {};
  ::fstat(fd, &status);
  return {status.st_dev, status.st_ino};
}

bool stillOpen(int fd, FileIdentity identity) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == identity.device &&
         status.st_ino == identity.inode;
}

TEST(IOSurfaceTest, CreatedSurfaceIsSealedAndSizedToWholePages) {
  auto surface = makeSurface(10, 3);  // 120 bytes of rows
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(IOSurfaceGetBytesPerRow(surface.get()), 40u);
  // The 120 bytes round up to one page, whatever the page size of the machine.
  EXPECT_EQ(IOSurfaceGetAllocSize(surface.get()), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_TRUE(IOSurfaceIsWritable(surface.get()));

  UniqueFd fd(IOSurfaceCreateFileDescriptor(surface.get()));
  ASSERT_TRUE(fd.valid());
  int seals = ::fcntl(fd.get(), F_GET_SEALS);
  // F_SEAL_FUTURE_WRITE bars new writable mappings but leaves the creator's existing one alone,
  // and F_SEAL_SEAL stops the set of seals from being changed.
  constexpr int kExpected = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  EXPECT_EQ(seals & kExpected, kExpected);
  // Growing to 1 MiB runs into F_SEAL_GROW.
  EXPECT_NE(::ftruncate(fd.get(), 1 << 20), 0);
  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), MAP_FAILED);

  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  EXPECT_EQ(IOSurfaceGetGlobalIdentity(surface.get()), status.st_ino);
}

// One set of properties that must be refused; the name becomes the suffix of the test's name.
struct BadProperties {
  const char* name;
  std::vector<std::pair<CFStringRef, int64_t>> entries;
};

class IOSurfaceCreateRejectionTest : public ::testing::TestWithParam<BadProperties> {};

TEST_P(IOSurfaceCreateRejectionTest, ReturnsNull) {
  auto properties = media_testing::emptyDictionary();
  for (const auto& [key, value] : GetParam().entries) {
    CFDictionarySetValue(properties.get(), key, media_testing::number(value).get());
  }
  EXPECT_EQ(IOSurfaceCreate(properties.get()), nullptr);
}

// Each case breaks one rule. Eight pixels of 4 bytes need 32 bytes, so a row of 31 is one short;
// 8192 by 8192 pixels come to 256 MiB; and 1 MiB is far more than the pages that hold 8 rows of 32
// bytes. NoWidth gets past the check for malformed values, since an absent key is not malformed,
// and has to be refused later.
INSTANTIATE_TEST_SUITE_P(
    Properties, IOSurfaceCreateRejectionTest,
    ::testing::Values(
        BadProperties{"NoWidth", {{kIOSurfaceHeight, 8}, {kIOSurfacePixelFormat, kBGRA}}},
        BadProperties{
            "ZeroHeight",
            {{kIOSurfaceWidth, 8}, {kIOSurfaceHeight, 0}, {kIOSurfacePixelFormat, kBGRA}}},
        BadProperties{"RowShorterThanPixels",
                      {{kIOSurfaceWidth, 8},
                       {kIOSurfaceHeight, 8},
                       {kIOSurfaceBytesPerRow, 31},
                       {kIOSurfacePixelFormat, kBGRA}}},
        BadProperties{"NoElementSize", {{kIOSurfaceWidth, 8}, {kIOSurfaceHeight, 8}}},
        BadProperties{
            "AboveTheSizeLimit",
            {{kIOSurfaceWidth, 8192}, {kIOSurfaceHeight, 8192}, {kIOSurfacePixelFormat, kBGRA}}},
        BadProperties{"AllocSizeBeyondTheRows",
                      {{kIOSurfaceWidth, 8},
                       {kIOSurfaceHeight, 8},
                       {kIOSurfacePixelFormat, kBGRA},
                       {kIOSurfaceAllocSize, 1 << 20}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IOSurfaceTest, UseCountNeverGoesBelowZero) {
  auto surface = makeSurface();
  EXPECT_FALSE(IOSurfaceIsInUse(surface.get()));
  // If this went to -1, the increment below would only reach 0 and the surface would not count as
  // in use.
  IOSurfaceDecrementUseCount(surface.get());
  EXPECT_EQ(IOSurfaceGetUseCount(surface.get()), 0);
  IOSurfaceIncrementUseCount(surface.get());
  EXPECT_TRUE(IOSurfaceIsInUse(surface.get()));
  IOSurfaceDecrementUseCount(surface.get());
  EXPECT_FALSE(IOSurfaceIsInUse(surface.get()));
}

// Consumes fd, as the call it wraps does, so callers must not close it afterwards.
Owned<IOSurfaceRef> lookUp(int fd, size_t width = kWidth, size_t height = kHeight,
                           size_t bytesPerRow = kBytesPerRow, OSType format = kBGRA) {
  return own(IOSurfaceLookupFromFileDescriptor(fd, width, height, bytesPerRow, format));
}

TEST(IOSurfaceTest, LookupMapsReadOnlyAndSeesTheWritersBytes) {
  auto writer = makeSurface();
  std::memset(IOSurfaceGetBaseAddress(writer.get()), 0x5A, kSize);
  auto reader = lookUp(IOSurfaceCreateFileDescriptor(writer.get()));
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(IOSurfaceIsWritable(reader.get()));
  EXPECT_EQ(IOSurfaceGetGlobalIdentity(reader.get()), IOSurfaceGetGlobalIdentity(writer.get()));
  auto* bytes = static_cast<const unsigned char*>(IOSurfaceGetBaseAddress(reader.get()));
  EXPECT_EQ(bytes[0], 0x5A);
  // The last byte as well, to show that both pages are mapped.
  EXPECT_EQ(bytes[kSize - 1], 0x5A);

  uint32_t seed = 0;
  // The same surface refuses a write lock and grants a read-only one, so the refusal comes from
  // the missing write access and not from the surface being unusable.
  EXPECT_EQ(IOSurfaceLock(reader.get(), 0, &seed), kIOReturnNotWritable);
  EXPECT_EQ(IOSurfaceLock(reader.get(), kIOSurfaceLockReadOnly, &seed), KERN_SUCCESS);
  EXPECT_EQ(IOSurfaceUnlock(reader.get(), kIOSurfaceLockReadOnly, &seed), KERN_SUCCESS);
  EXPECT_EQ(IOSurfaceLock(writer.get(), 0, &seed), KERN_SUCCESS);
  EXPECT_EQ(IOSurfaceUnlock(writer.get(), 0, &seed), KERN_SUCCESS);
}

TEST(IOSurfaceTest, LookupOfMappedMemoryReturnsTheSameSurface) {
  auto writer = makeSurface();
  auto first = lookUp(IOSurfaceCreateFileDescriptor(writer.get()));
  ASSERT_NE(first, nullptr);
  // The count already includes the cache's reference, so the test looks for a rise of one instead
  // of a fixed number.
  long references = CFGetRetainCount(first.get());
  int secondFd = IOSurfaceCreateFileDescriptor(writer.get());
  // Taken before the lookup, which closes secondFd.
  FileIdentity memory = identify(secondFd);
  auto second = lookUp(secondFd);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(CFGetRetainCount(first.get()), references + 1);
  // A cache hit must close the descriptor too, or each recycled frame would leak one.
  EXPECT_FALSE(stillOpen(secondFd, memory));

  // The same memory described with another layout is mapped on its own.
  auto reshaped = lookUp(IOSurfaceCreateFileDescriptor(writer.get()), kWidth * 2, kHeight / 2,
                         kBytesPerRow * 2);
  // 64 by 32 at 256 bytes a row and 128 by 16 at 512 both cover 8192 bytes, so the size fits and
  // only the layout keeps the cached surface from being returned.
  ASSERT_NE(reshaped, nullptr);
  EXPECT_NE(reshaped.get(), first.get());
  EXPECT_EQ(IOSurfaceGetWidth(reshaped.get()), kWidth * 2);
}

TEST(IOSurfaceTest, LookupCacheKeepsOnlyTheMostRecentSurfaces) {
  auto writer = makeSurface();
  // The owner returned by lookUp dies with this statement, so from here only the cache keeps the
  // mapping. Ids are compared because the address of a destroyed surface could be used again.
  IOSurfaceID firstMapping =
      IOSurfaceGetID(lookUp(IOSurfaceCreateFileDescriptor(writer.get())).get());
  EXPECT_EQ(IOSurfaceGetID(lookUp(IOSurfaceCreateFileDescriptor(writer.get())).get()),
            firstMapping);

  std::vector<Owned<IOSurfaceRef>> others;
  // Sixteen newer entries fill the cache and push the first one out; with fifteen it would still
  // hold the last slot.
  for (int i = 0; i < 16; ++i) {
    others.push_back(makeSurface());
    lookUp(IOSurfaceCreateFileDescriptor(others.back().get()));
  }
  EXPECT_NE(IOSurfaceGetID(lookUp(IOSurfaceCreateFileDescriptor(writer.get())).get()),
            firstMapping);
}

// A memfd made by hand, as a misbehaving sender would.
UniqueFd handMadeMemfd(size_t size, unsigned seals) {
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would fail.
  UniqueFd fd(::memfd_create("test-memfd", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  // The size has to be set before the seals, since F_SEAL_GROW would refuse it.
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  if (seals != 0) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

// The size and seals shape the memfd, while the row length and format are what the lookup is told
// about it.
struct BadDescriptor {
  const char* name;
  size_t size;
  unsigned seals;
  size_t bytesPerRow;
  OSType format;
};

class LookupRejectionTest : public ::testing::TestWithParam<BadDescriptor> {};

TEST_P(LookupRejectionTest, ReturnsNullAndClosesTheDescriptor) {
  const BadDescriptor& bad = GetParam();
  UniqueFd memfd = handMadeMemfd(bad.size, bad.seals);
  FileIdentity memory = identify(memfd.get());
  // Ownership leaves the UniqueFd here, so if the descriptor is closed afterwards, the lookup did
  // it.
  int fd = memfd.release();
  EXPECT_EQ(lookUp(fd, kWidth, kHeight, bad.bytesPerRow, bad.format), nullptr);
  EXPECT_FALSE(stillOpen(fd, memory));
}

// The seals for the cases where something else is wrong, so that missing seals cannot be the cause
// of the refusal.
constexpr unsigned kSurfaceSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;

// The layout needs 8192 bytes, so memfds of 16384 and 4096 must both fail: the size has to fit
// exactly, not just be enough. A row of 64 bytes is too short for 64 pixels of 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, LookupRejectionTest,
    ::testing::Values(
        BadDescriptor{"Unsealed", kSize, 0, kBytesPerRow, kBGRA},
        BadDescriptor{"StillWritable", kSize, F_SEAL_SHRINK | F_SEAL_GROW, kBytesPerRow, kBGRA},
        BadDescriptor{"CanShrink", kSize, F_SEAL_GROW | F_SEAL_FUTURE_WRITE, kBytesPerRow, kBGRA},
        BadDescriptor{"TooLarge", kSize * 2, kSurfaceSeals, kBytesPerRow, kBGRA},
        BadDescriptor{"TooSmall", kSize / 2, kSurfaceSeals, kBytesPerRow, kBGRA},
        BadDescriptor{"RowsNarrowerThanPixels", kSize, kSurfaceSeals, kWidth, kBGRA},
        BadDescriptor{"UnknownFormat", kSize, kSurfaceSeals, kBytesPerRow, FourCC("abcd")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IOSurfaceTest, LookupRejectsDescriptorsThatAreNotMemfds) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // Only the read end goes to the lookup; this end stays owned here and is closed when the test
  // ends.
  UniqueFd writeEnd(pipeEnds[1]);
  FileIdentity pipe = identify(pipeEnds[0]);
  EXPECT_EQ(lookUp(pipeEnds[0]), nullptr);
  EXPECT_FALSE(stillOpen(pipeEnds[0], pipe));
  // An invalid descriptor is turned away before fstat is tried.
  EXPECT_EQ(lookUp(-1), nullptr);
}

// Child side of the cross-process test: each failed expectation sets one bit
// of the exit status.
enum ChildFailure : int {
  // An exit status carries only 8 bits; these seven flags add up to 127 at most, so they arrive
  // intact.
  kNoDescriptor = 1 << 0,
  kLookupFailed = 1 << 1,
  kWrongBytes = 1 << 2,
  kWritableMapAllowed = 1 << 3,
  kTruncateAllowed = 1 << 4,
  kMprotectAllowed = 1 << 5,
  kWriteLockAllowed = 1 << 6,
};

int receiveDescriptor(int socket) {
  // The byte's value means nothing: receiving exactly one tells a message from a closed socket,
  // where recvmsg returns 0.
  char byte = 0;
  iovec data{&byte, 1};
  // Aligned because CMSG_FIRSTHDR reads a cmsghdr straight out of this buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  // Copied bytewise, since CMSG_DATA need not be aligned for an int.
  std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
  return fd;
}

bool sendDescriptor(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN counts the header and the int without the trailing padding that CMSG_SPACE adds for
  // the buffer.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(fd));
  return ::sendmsg(socket, &message, 0) == 1;
}

// Leaves only through _exit, so that the exit handlers inherited from the test process do not run
// in the child.
[[noreturn]] void runReceiver(int socket) {
  int failures = 0;
  int fd = receiveDescriptor(socket);
  if (fd < 0) ::_exit(kNoDescriptor);
  // The lookup consumes fd, so a duplicate is kept for the mmap and ftruncate attempts below.
  int probe = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  IOSurfaceRef surface =
      IOSurfaceLookupFromFileDescriptor(fd, kWidth, kHeight, kBytesPerRow, kBGRA);
  if (surface == nullptr) ::_exit(kLookupFailed);
  auto* bytes = static_cast<unsigned char*>(IOSurfaceGetBaseAddress(surface));
  for (size_t i = 0; i < kSize; ++i) {
    if (bytes[i] != static_cast<unsigned char>(i * 7)) {
      failures |= kWrongBytes;
      break;
    }
  }
  if (::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, probe, 0) != MAP_FAILED) {
    failures |= kWritableMapAllowed;
  }
  if (::ftruncate(probe, 0) == 0) failures |= kTruncateAllowed;
  // Refusing a new writable mapping would be of little use if the existing one could be upgraded.
  if (::mprotect(bytes, kSize, PROT_READ | PROT_WRITE) == 0) failures |= kMprotectAllowed;
  if (IOSurfaceLock(surface, 0, nullptr) != kIOReturnNotWritable) failures |= kWriteLockAllowed;
  ::_exit(failures);
}

TEST(IOSurfaceTest, AnotherProcessMapsTheSurfaceReadOnly) {
  auto surface = makeSurface();
  auto* bytes = static_cast<unsigned char*>(IOSurfaceGetBaseAddress(surface.get()));
  // The pattern wraps at a byte: i = 37 gives 259, stored as 3. The receiver computes the same
  // values.
  for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<unsigned char>(i * 7);

  int sockets[2];
  // SOCK_SEQPACKET keeps message boundaries, so the byte and its descriptor arrive as one message.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
  UniqueFd parentEnd(sockets[0]);
  UniqueFd childEnd(sockets[1]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Does not return, so the child never reaches the parent's assertions.
  if (child == 0) runReceiver(childEnd.get());
  childEnd.reset();

  // Duplicated after the fork, so the child cannot have inherited this descriptor and must receive
  // it over the socket.
  UniqueFd fd(IOSurfaceCreateFileDescriptor(surface.get()));
  ASSERT_TRUE(sendDescriptor(parentEnd.get(), fd.get()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to decode and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits of the receiving process";
  // The writer's own mapping stays writable.
  bytes[0] = 1;
  EXPECT_EQ(bytes[0], 1);
}

}  // namespace
