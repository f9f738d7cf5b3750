#include "tolvane/server/levels/page_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace tolvane {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

PageBuffer::PageBuffer(size_t bytes) : size_(bytes) {
  // Room to start at a huge-page boundary, and whole huge pages to the end.
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  mapping_size_ = rounded + kHugePage;
  mapping_ =
      ::mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<uintptr_t>(mapping_);
  data_ = reinterpret_cast<uint8_t*>((start + kHugePage - 1) / kHugePage * kHugePage);
#ifdef MADV_HUGEPAGE
  // A hint: without huge pages the memory is the same, only slower to touch the first time.
  ::madvise(data_, rounded, MADV_HUGEPAGE);
#endif
}

PageBuffer::~PageBuffer() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

uint8_t* PageAllocator::allocate(size_t size) {
  buffers_.push_back(std::make_unique<PageBuffer>(size));
  return buffers_.back()->data();
}

void PageAllocator::deallocate(uint8_t* p, size_t) {
  const auto it =
      std::find_if(buffers_.begin(), buffers_.end(),
                   [p](const std::unique_ptr<PageBuffer>& b) { return b->data() == p; });
  if (it != buffers_.end()) buffers_.erase(it);
}

}  // namespace tolvane
