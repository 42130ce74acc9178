// The C++ allocation functions of the Windows build: blocks of up to 4 MiB come in size classes,
// and a freed one is kept by the freeing thread for the next allocation of its class.
//
// Why: the C library's malloc is the system heap, which under Wine takes a lock and a slow path
// for every call, and hands every block from about half a megabyte up back to the system when
// it is freed, so that the next one of that size is fresh memory again: a page fault and the
// zeroing of every page. A replay decode allocates some twenty thousand small blocks and a few
// buffers of a megabyte or more, then frees them all; with this cache the next decode reuses
// them, as glibc's malloc does on Linux.
//
// Each block carries a 16-byte header with its size class (0: a large block taken from malloc
// directly), so it may be freed on any thread. A thread keeps at most kThreadCacheBytes of freed
// blocks; what it still keeps when it ends goes back to malloc. The aligned forms of new and
// delete stay the C++ library's own (_aligned_malloc).
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kHeader = 16;  // keeps the payload at malloc's 16-byte alignment
// Size classes: 16-byte steps up to 1 KiB (with the header), then four steps per doubling up
// to 4 MiB; anything larger is not kept. Fine steps keep small blocks dense in the caches.
constexpr size_t kSmallLimit = 1024;
constexpr unsigned kSmallClasses = kSmallLimit / 16;  // classes 1..64
constexpr unsigned kMaxBits = 22;
constexpr unsigned kClasses = kSmallClasses + (kMaxBits - 10) * 4 + 1;
constexpr size_t kMaxKept = size_t(1) << kMaxBits;
constexpr size_t kThreadCacheBytes = size_t(8) << 20;

// The class of a block of `total` bytes (header included), 1 < total <= kMaxKept.
unsigned classOf(size_t total) {
  if (total <= kSmallLimit) return unsigned((total + 15) / 16);
  const unsigned bits = unsigned(std::bit_width(total - 1));  // 2^(bits-1) < total <= 2^bits
  const size_t step = size_t(1) << (bits - 3);
  const size_t k = (total - (size_t(1) << (bits - 1)) + step - 1) / step;  // 1..4
  return kSmallClasses + (bits - 11) * 4 + unsigned(k);
}

// The bytes of a block of that class.
size_t bytesOf(unsigned sizeClass) {
  if (sizeClass <= kSmallClasses) return size_t(sizeClass) * 16;
  const unsigned bits = (sizeClass - kSmallClasses - 1) / 4 + 11;
  const unsigned k = (sizeClass - kSmallClasses - 1) % 4 + 1;
  return (size_t(1) << (bits - 1)) + k * (size_t(1) << (bits - 3));
}

struct alignas(kHeader) Header {
  uint32_t sizeClass;
};
static_assert(sizeof(Header) == kHeader);

// The thread's last error as it was: the slot calls clear or set it, and callers read it after
// building an error text (an allocation) for the call that set it.
struct KeepLastError {
  DWORD error = GetLastError();
  ~KeepLastError() { SetLastError(error); }
};

// The freed blocks of one class, as a stack of pointers: taking one does not read the block,
// which has mostly left the processor's caches by the time it is used again.
struct FreeBlocks {
  Header** items;
  uint32_t count, capacity;
};

struct ThreadCache {
  FreeBlocks free[kClasses];
  size_t bytes;
};

// A thread's slot after its cache was released: later frees go to malloc.
ThreadCache* const kReleased = reinterpret_cast<ThreadCache*>(uintptr_t(1));

DWORD cacheSlot();

void WINAPI releaseCache(void* slot) {
  auto* cache = static_cast<ThreadCache*>(slot);
  if (cache == nullptr || cache == kReleased) return;
  for (FreeBlocks& blocks : cache->free) {
    for (uint32_t i = 0; i < blocks.count; ++i) std::free(blocks.items[i]);
    std::free(blocks.items);
  }
  std::free(cache);
  // Frees by what runs later in the thread's end go to malloc.
  KeepLastError keep;
  FlsSetValue(cacheSlot(), kReleased);
}

bool push(FreeBlocks& blocks, Header* h) {
  if (blocks.count == blocks.capacity) {
    const uint32_t capacity = blocks.capacity == 0 ? 64 : blocks.capacity * 2;
    auto* items =
        static_cast<Header**>(std::realloc(blocks.items, size_t(capacity) * sizeof(Header*)));
    if (items == nullptr) return false;
    blocks.items = items;
    blocks.capacity = capacity;
  }
  blocks.items[blocks.count++] = h;
  return true;
}

// Fiber-local storage: unlike TlsAlloc it calls releaseCache when a thread ends.
DWORD cacheSlot() {
  static const DWORD slot = FlsAlloc(releaseCache);
  return slot;
}

ThreadCache* threadCache() {
  KeepLastError keep;
  const DWORD slot = cacheSlot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  auto* cache = static_cast<ThreadCache*>(FlsGetValue(slot));
  if (cache == kReleased) return nullptr;
  if (cache == nullptr) {
    cache = static_cast<ThreadCache*>(std::calloc(1, sizeof(ThreadCache)));
    if (cache == nullptr || !FlsSetValue(slot, cache)) {
      std::free(cache);
      return nullptr;
    }
  }
  return cache;
}

// malloc, retried through the new-handler as operator new must.
void* allocateOrThrow(size_t bytes) {
  for (;;) {
    if (void* p = std::malloc(bytes)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The class of an allocation of n bytes; 0 when it is a large block.
unsigned classOfRequest(size_t n) {
  return n > kMaxKept - kHeader ? 0 : classOf(kHeader + std::max<size_t>(n, 1));
}

void* allocate(size_t n) {
  const unsigned sizeClass = classOfRequest(n);
  if (sizeClass == 0) {
    if (n > SIZE_MAX - kHeader) throw std::bad_alloc();
    auto* h = static_cast<Header*>(allocateOrThrow(n + kHeader));
    h->sizeClass = 0;
    return h + 1;
  }
  const size_t bytes = bytesOf(sizeClass);
  if (ThreadCache* cache = threadCache(); cache != nullptr) {
    if (FreeBlocks& blocks = cache->free[sizeClass]; blocks.count > 0) {
      cache->bytes -= bytes;
      return blocks.items[--blocks.count] + 1;
    }
  }
  auto* h = static_cast<Header*>(allocateOrThrow(bytes));
  h->sizeClass = sizeClass;
  return h + 1;
}

void releaseAs(Header* h, unsigned sizeClass) noexcept {
  if (sizeClass != 0) {
    ThreadCache* cache = threadCache();
    const size_t bytes = bytesOf(sizeClass);
    if (cache != nullptr && cache->bytes + bytes <= kThreadCacheBytes &&
        push(cache->free[sizeClass], h)) {
      cache->bytes += bytes;
      return;
    }
  }
  std::free(h);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  releaseAs(h, h->sizeClass);
}

// With the size the block was asked for, its class is known without reading its header (a
// block freed long after it was written is mostly no longer in the processor's caches).
void release(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  releaseAs(static_cast<Header*>(p) - 1, classOfRequest(n));
}

}  // namespace

void* operator new(size_t n) {
  return allocate(n);
}
void* operator new[](size_t n) {
  return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, size_t n) noexcept {
  release(p, n);
}
void operator delete[](void* p, size_t n) noexcept {
  release(p, n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
