/*
 * Hands out read-only descriptors of frame memory, either received from outside or made here.
 * shareReadOnly() inspects the seals, kind and length of the memory behind a descriptor and only
 * then reopens it; OwnedFrameMemory::make() creates, sizes, maps, seals and reopens its own, in
 * that order. Descriptor closes what it holds on an early return, while the mapping has to be
 * undone by hand until an OwnedFrameMemory owns it.
 */
#include "SharedFrameMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace camera_pipewire {
namespace {

// Reads errno, so it has to run before any call that may change it, cleanup included.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A new open file of the same memory, read-only: through /proc, so that the
// consumer's descriptor carries no write access of its own.
Descriptor reopenReadOnly(int fd) {
  // A duplicate would share the original's access mode; opening the path makes a new open file
  // with its own.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose it.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Descriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Descriptor Descriptor::duplicate() const {
  return Descriptor(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

std::optional<ReadOnlyMemory> shareReadOnly(int fd, size_t needed, std::string* why) {
  // Fails on files without seal support, such as a pipe, which are refused here.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) {
    *why = failure("not sealable memory");
    return std::nullopt;
  }
  // Without these a consumer could write the pixels, or shrink the file
  // under the host's mapping.
  if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) == 0 || (seals & F_SEAL_SHRINK) == 0 ||
      (seals & F_SEAL_GROW) == 0) {
    *why = "the memory is not sealed against writes and resizing";
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *why = "not a memory file";
    return std::nullopt;
  }
  const auto size = static_cast<size_t>(status.st_size);
  if (size < needed) {
    *why = "the memory is shorter than a frame";
    return std::nullopt;
  }
  Descriptor readOnly = reopenReadOnly(fd);
  if (!readOnly.valid()) {
    *why = failure("cannot reopen the memory read-only");
    return std::nullopt;
  }
  return ReadOnlyMemory{std::move(readOnly), size};
}

std::optional<OwnedFrameMemory> OwnedFrameMemory::make(size_t size, std::string* why) {
  Descriptor fd(::memfd_create("camera-pipewire-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // Sized before sealing, because F_SEAL_GROW would refuse the ftruncate().
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    *why = failure("cannot make frame memory");
    return std::nullopt;
  }
  // Has to come before the seals are added. A size of 0 ends here, since mmap() refuses an empty
  // mapping.
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) {
    *why = failure("cannot map frame memory");
    return std::nullopt;
  }
  // The mapping above stays writable; no later one can be.
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  Descriptor readOnly;
  // F_SEAL_WRITE would be refused while the writable mapping exists, hence F_SEAL_FUTURE_WRITE.
  if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0 ||
      !(readOnly = reopenReadOnly(fd.get())).valid()) {
    *why = failure("cannot seal frame memory");
    ::munmap(data, size);
    return std::nullopt;
  }
  // The writable descriptor closes on return; the mapping keeps the memory alive without it.
  return OwnedFrameMemory(std::move(readOnly), static_cast<uint8_t*>(data), size);
}

OwnedFrameMemory::OwnedFrameMemory(OwnedFrameMemory&& other) noexcept
    : fd_(std::move(other.fd_)), data_(other.data_), size_(other.size_) {
  // Null marks the moved-from object as having nothing to unmap.
  other.data_ = nullptr;
}

OwnedFrameMemory& OwnedFrameMemory::operator=(OwnedFrameMemory&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    fd_ = std::move(other.fd_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

OwnedFrameMemory::~OwnedFrameMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace camera_pipewire
