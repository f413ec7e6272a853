// The shared state of a pixel buffer pool, which its buffers keep alive:
// buffers that come back while the pool lives wait in it for reuse, and
// buffers released after the pool went free themselves. Private to the platform.
//
// Thread-safety: any thread; one mutex guards the idle list.
#pragma once

#include <memory>
#include <vector>

#include "TovelinThreadSafety.h"
#include "media/PixelBuffer.h"
#include "media/PixelBufferLayout.h"

namespace platform {

class PixelBufferPoolCore : public std::enable_shared_from_this<PixelBufferPoolCore> {
 public:
  explicit PixelBufferPoolCore(const PixelBufferShape& shape) : shape_(shape) {}

  // An idle buffer that no holder in any process still uses, with one
  // reference; otherwise a new buffer of the pool. Null when memory is short.
  PixelBuffer* hand();
  // Called by a buffer's last release; false once the pool has closed.
  bool takeBack(PixelBuffer* buffer);
  // The pool object went: frees the idle buffers, and every buffer still out
  // frees itself on its last release.
  void close();

 private:
  PixelBuffer* make();

  const PixelBufferShape shape_;
  tovelin::Mutex mutex_;
  bool open_ TOVELIN_GUARDED_BY(mutex_) = true;
  std::vector<PixelBuffer*> idle_ TOVELIN_GUARDED_BY(mutex_);  // oldest first
};

}  // namespace platform
