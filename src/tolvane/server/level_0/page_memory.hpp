#pragma once
// Large working memory of stage 1 that is kept for the run: an anonymous mapping of its own,
// aligned to 2 MB, whose pages are not touched until they are written. On this machine class the
// first touch of a page costs far more than any later use, and far less per byte in a 2 MB huge
// page, which is mapped whole at its first touch. So memory is mapped once and reused (tiles
// through their pool, the spectrum engine's arrays through reserve), and each 2 MB range asks the
// kernel for huge pages where at least half of it is expected to be written (expectUse): a tile
// whose use holds a few rows stays with small pages and is charged only for the rows it uses.
// Either way the contents are the same; pages already touched keep their size.
//
// One owner, one thread at a time. No locks. Move-only.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace tolvane {

// A mapping of `bytes` (rounded up to whole pages) aligned to 2 MB, untouched, asking for huge
// pages; free it with unmap_pages and the same size. Throws std::bad_alloc.
uint8_t* map_pages(size_t bytes);
void unmap_pages(uint8_t* data, size_t bytes);

// An allocator for large arrays of trivially copyable values that are written before they are
// read (a decoded block): arrays of 2 MB or more get a mapping of their own (huge pages), and
// resizing leaves new elements unwritten, so that no page is touched twice or before its time.
template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  static constexpr size_t kMapped = size_t{2} << 20;  // bytes from which an array is mapped

  LargeArrayAllocator() = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kMapped) return reinterpret_cast<T*>(map_pages(bytes));
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kMapped) {
      unmap_pages(reinterpret_cast<uint8_t*>(p), bytes);
    } else {
      ::operator delete(p);
    }
  }
  // Value-initialisation (resize) writes nothing; every other construction as usual.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LargeArrayAllocator<U>&) const {
    return true;
  }
};

class PageMemory {
 public:
  PageMemory() = default;
  // Maps `bytes` (rounded up to whole pages), every 2 MB range asking for huge pages unless
  // expectUse says otherwise. Throws std::bad_alloc when the mapping fails.
  explicit PageMemory(size_t bytes);
  ~PageMemory();
  PageMemory(PageMemory&& o) noexcept;
  PageMemory& operator=(PageMemory&& o) noexcept;
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  // At least `bytes`, mapped anew (contents lost) only when the mapping is smaller.
  void reserve(size_t bytes);
  // The bytes [used_from, used_to) of the part [part_from, part_to) are expected to be written
  // in the coming use: the whole 2 MB ranges of the part come as huge pages where at least half
  // of each is expected, as small pages elsewhere (for the pages not yet touched). Only a change
  // reaches the kernel.
  void expectUse(size_t part_from, size_t part_to, size_t used_from, size_t used_to);

 private:
  void advise(size_t range, int advice);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<int> advice_;  // the last advice given to each 2 MB range
};

}  // namespace tolvane
