#include "platform/http/slab.h"

#include <sys/mman.h>

#include <cstdint>

#include "platform/base/sanitizers.h"

namespace platform::http {

namespace {

// Blocks are aligned to their size, so a slot finds its block by masking.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeader = 64;  // a Block, and the slots aligned after it

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Under a sanitizer every slot is a heap allocation of its own: the leak
// checker does not scan mapped blocks, so the buffers of a connection still
// open would look leaked, and use-after-free is caught only on objects the
// sanitizer allocated.
#ifdef TARNIX_SANITIZED
constexpr bool kSlotsFromHeap = true;
#else
constexpr bool kSlotsFromHeap = false;
#endif

}  // namespace

struct Slab::Block {
  Block* prev = nullptr;  // in partial_
  Block* next = nullptr;
  size_t used = 0;
  size_t carved = 0;         // slots handed out at least once
  void* free_list = nullptr;  // freed slots, each holding the next
};

Slab::Slab(size_t slot_size) : slot_size_(RoundUp(slot_size < sizeof(void*) ? sizeof(void*) : slot_size, kAlign)) {
  static_assert(sizeof(Block) <= kHeader);
}

Slab::~Slab() {
  platform::MutexLock lock(&mu_);
  // Every slot is back, so only empty blocks can remain.
  while (partial_ != nullptr) {
    Block* b = partial_;
    partial_ = b->next;
    ::munmap(b, kBlockSize);
  }
}

void* Slab::Allocate(size_t size) {
  if (kSlotsFromHeap || size > slot_size_ || slot_size_ > kBlockSize - kHeader) return ::operator new(size);
  const size_t slots = (kBlockSize - kHeader) / slot_size_;
  platform::MutexLock lock(&mu_);
  Block* b = partial_;
  if (b == nullptr) {
    // Twice the size, then the unaligned ends are given back.
    void* raw = ::mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = RoundUp(start, kBlockSize);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (aligned + kBlockSize < start + 2 * kBlockSize) {
      ::munmap(reinterpret_cast<void*>(aligned + kBlockSize), start + 2 * kBlockSize - aligned - kBlockSize);
    }
    b = new (reinterpret_cast<void*>(aligned)) Block();
    partial_ = b;
  }
  void* slot;
  if (b->free_list != nullptr) {
    slot = b->free_list;
    b->free_list = *static_cast<void**>(slot);
  } else {
    slot = reinterpret_cast<char*>(b) + kHeader + b->carved * slot_size_;
    ++b->carved;
  }
  if (++b->used == slots) {  // full: out of the list until a slot comes back
    partial_ = b->next;
    if (partial_ != nullptr) partial_->prev = nullptr;
    b->next = b->prev = nullptr;
  }
  return slot;
}

void Slab::Free(void* p, size_t size) {
  if (kSlotsFromHeap || size > slot_size_ || slot_size_ > kBlockSize - kHeader) return ::operator delete(p);
  const size_t slots = (kBlockSize - kHeader) / slot_size_;
  Block* b = reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(p) & ~(kBlockSize - 1));
  platform::MutexLock lock(&mu_);
  *static_cast<void**>(p) = b->free_list;
  b->free_list = p;
  const bool was_full = b->used == slots;
  --b->used;
  if (was_full) {
    b->next = partial_;
    if (partial_ != nullptr) partial_->prev = b;
    partial_ = b;
  }
  // An empty block goes back, unless it is the only one: a single
  // connection coming and going should not map and unmap a block each time.
  if (b->used == 0 && !(partial_ == b && b->next == nullptr)) {
    if (b->prev != nullptr) b->prev->next = b->next;
    if (b->next != nullptr) b->next->prev = b->prev;
    if (partial_ == b) partial_ = b->next;
    ::munmap(b, kBlockSize);
  }
}

}  // namespace platform::http
