/* heap_count: preloaded into one process of the transport benchmark, counts
 * its calls into the heap (malloc and its kin, which operator new ends in)
 * in a file the benchmark reads while the process runs.
 *
 * TOVELIN_HEAP_COUNT_FILE names the file; the count is its first eight
 * bytes, a native-endian 64-bit integer. Calls made before the library's
 * constructor has mapped the file, or without the variable, are not counted.
 * The file is set up with plain system calls, so counting never calls into
 * the heap itself.
 *
 * Not for sanitized builds: their own allocators replace these functions. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* memory, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

/* Set once by the constructor, before the process starts a thread. */
static _Atomic uint64_t* counter;

static void count(void) {
  if (counter != NULL) atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
}

__attribute__((constructor)) static void mapCounter(void) {
  const char* path = getenv("TOVELIN_HEAP_COUNT_FILE");
  if (path == NULL || path[0] == '\0') return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* page = MAP_FAILED;
  if (ftruncate(fd, 4096) == 0) {
    page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (page != MAP_FAILED) counter = page;
}

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t items, size_t size) {
  count();
  return __libc_calloc(items, size);
}

void* realloc(void* memory, size_t size) {
  count();
  return __libc_realloc(memory, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, size_t alignment, size_t size) {
  count();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *memory = block;
  return 0;
}
