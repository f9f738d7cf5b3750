#include "tolvane/server/level_0/page_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace tolvane {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

uint8_t* map_pages(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = round_up(bytes, page);
  // Over-map by a huge page and cut both ends, so that the mapping starts on a 2 MB boundary and
  // its whole 2 MB ranges can be huge pages.
  void* raw =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  // A hint: where the kernel has no huge pages it is ignored.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

void unmap_pages(uint8_t* data, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(data, round_up(bytes, page));
}

PageMemory::PageMemory(size_t bytes) {
  if (bytes == 0) return;
  data_ = map_pages(bytes);
  size_ = round_up(bytes, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  advice_.assign(size_ / kHugePage, MADV_HUGEPAGE);
}

PageMemory::~PageMemory() {
  if (data_ != nullptr) unmap_pages(data_, size_);
}

PageMemory::PageMemory(PageMemory&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      advice_(std::move(o.advice_)) {}

PageMemory& PageMemory::operator=(PageMemory&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) unmap_pages(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    advice_ = std::move(o.advice_);
  }
  return *this;
}

void PageMemory::reserve(size_t bytes) {
  if (bytes > size_) *this = PageMemory(bytes);
}

void PageMemory::expectUse(size_t part_from, size_t part_to, size_t used_from, size_t used_to) {
  for (size_t k = round_up(part_from, kHugePage) / kHugePage; k < advice_.size(); ++k) {
    const size_t from = k * kHugePage;
    const size_t to = from + kHugePage;
    if (to > part_to) break;
    const size_t a = std::max(from, used_from);
    const size_t b = std::min(to, used_to);
    advise(k, a < b && 2 * (b - a) >= kHugePage ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
}

void PageMemory::advise(size_t range, int advice) {
  if (advice_[range] == advice) return;
  // Advice is a hint: where the kernel has no huge pages it is ignored, and nothing else changes.
  ::madvise(data_ + range * kHugePage, kHugePage, advice);
  advice_[range] = advice;
}

}  // namespace tolvane
