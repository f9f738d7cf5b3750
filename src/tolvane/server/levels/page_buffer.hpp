#pragma once
// Memory for the large buffers a stage keeps for its whole run (decoded tiles of many megabytes),
// asked of the system directly and marked for transparent huge pages where the system offers
// them: the first touch of fresh memory is costly, page by page, and a 2 MB page costs far less
// than 512 small ones. The memory starts zeroed, is never handed back before the buffer goes and
// is not copied.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace tolvane {

class PageBuffer {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit PageBuffer(size_t bytes);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Aligned to 2 MB where huge pages are used, else to 64 bytes.
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A flatbuffers builder's memory in page buffers, for builders that are kept and reused for
// chunks of megabytes. One builder; not thread-safe.
class PageAllocator : public flatbuffers::Allocator {
 public:
  uint8_t* allocate(size_t size) override;
  void deallocate(uint8_t* p, size_t size) override;

 private:
  std::vector<std::unique_ptr<PageBuffer>> buffers_;
};

}  // namespace tolvane
