// The memory the node hands PipeWire consumers, as descriptors they may map
// for reading only.
//
// A received surface is shared as it is, but only when its memfd's seals
// already forbid writing it through any descriptor (no write(), no new
// writable shared mapping, no change of size), so that a consumer cannot
// reach the host's pixels; the consumer gets a descriptor of its own, opened
// read-only. The node's own frame memory is made the same way: mapped
// writable here once, then sealed, so that only this process writes it.
//
// Thread-safety: none needed; values owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace camera_pipewire {

// An owned file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();
  // A second descriptor of the same open file (close-on-exec), or an invalid one.
  Descriptor duplicate() const;

 private:
  int fd_ = -1;
};

// A descriptor a consumer may have for the memory behind `fd`, read-only and
// of `size` bytes; nothing (with *why) when the memory could still be
// written through a descriptor, or is shorter than `needed` bytes.
struct ReadOnlyMemory {
  Descriptor fd;
  size_t size;
};
std::optional<ReadOnlyMemory> shareReadOnly(int fd, size_t needed, std::string* why);

// Frame memory of this process: writable through `data`, and through
// nothing else once made.
class OwnedFrameMemory {
 public:
  // Nothing (with *why) when memory is short.
  static std::optional<OwnedFrameMemory> make(size_t size, std::string* why);
  ~OwnedFrameMemory();
  OwnedFrameMemory(OwnedFrameMemory&& other) noexcept;
  OwnedFrameMemory& operator=(OwnedFrameMemory&& other) noexcept;
  OwnedFrameMemory(const OwnedFrameMemory&) = delete;
  OwnedFrameMemory& operator=(const OwnedFrameMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The read-only descriptor for consumers.
  int fd() const { return fd_.get(); }

 private:
  OwnedFrameMemory(Descriptor fd, uint8_t* data, size_t size)
      : fd_(std::move(fd)), data_(data), size_(size) {}

  Descriptor fd_;
  uint8_t* data_;
  size_t size_;
};

}  // namespace camera_pipewire
