// Slab: fixed-size slots in pages of their own, for objects that come and go
// by the thousand (the server's connections). Internal to platform/http.
//
// Why not the heap: each connection also leaves a small object in the I/O
// reactor that is kept for reuse after the connection closes. Allocated
// from the heap, connections interleave with those objects, every heap page
// keeps one of them alive, and after a flood of 10,000 connections closed
// the process kept all their pages (21 MiB), trimmed or not. In a slab,
// connections share pages only with each other, and a block whose slots are
// all free goes back to the kernel at once.
//
// Thread-safe. Slots larger than the slab's slot size, and slots asked for
// when the kernel refuses a block, come from the heap instead; Free tells
// them apart.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "platform/base/thread_annotations.h"

namespace platform::http {

class Slab {
 public:
  explicit Slab(size_t slot_size);
  ~Slab();  // REQUIRES: every slot freed
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;

  // `size` bytes aligned for any object.
  void* Allocate(size_t size) EXCLUDES(mu_);
  void Free(void* p, size_t size) EXCLUDES(mu_);

 private:
  struct Block;
  const size_t slot_size_;
  platform::Mutex mu_;
  Block* partial_ GUARDED_BY(mu_) = nullptr;  // blocks with a free slot
};

// An allocator for std::allocate_shared. It shares the Slab, so an object
// whose destruction ends the Slab's owner can still give its slot back.
template <class T>
class SlabAllocator {
 public:
  using value_type = T;
  explicit SlabAllocator(std::shared_ptr<Slab> slab) : slab_(std::move(slab)) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& other) : slab_(other.slab()) {}

  T* allocate(size_t n) { return static_cast<T*>(slab_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { slab_->Free(p, n * sizeof(T)); }
  const std::shared_ptr<Slab>& slab() const { return slab_; }

  template <class U>
  bool operator==(const SlabAllocator<U>& other) const {
    return slab_ == other.slab();
  }

 private:
  std::shared_ptr<Slab> slab_;
};

}  // namespace platform::http
