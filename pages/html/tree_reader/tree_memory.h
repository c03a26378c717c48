// TreeMemory
//
// The memory of one tree parse, handed to gumbo as its allocator and freed
// all at once with the parse.
//   TreeMemory memory;
//   const GumboOptions options = memory.With(kGumboDefaultOptions);
#pragma once

#include <gumbo.h>

#include <array>
#include <cstddef>
#include <cstdlib>

namespace brezlin::pages {

// The memory of one parse: gumbo's small blocks come from large chunks, and
// a block it frees is kept for the next of its size class, since it
// reallocates every buffer that grows; larger blocks are its own. All of it
// goes at once with the parse: gumbo_destroy_output() frees the tree by
// recursion, which a deep enough document turns into a stack overflow, and
// block by block, which takes as long again as the parse's allocations.
class TreeMemory {
 public:
  TreeMemory() = default;
  TreeMemory(const TreeMemory&) = delete;
  TreeMemory& operator=(const TreeMemory&) = delete;
  ~TreeMemory() {
    for (Header* list : {chunks_, large_}) {
      while (list != nullptr) {
        Header* next = list->next;
        std::free(list);
        list = next;
      }
    }
  }

  // `options` with this memory's allocator.
  GumboOptions With(GumboOptions options) {
    options.allocator = &Allocate;
    options.deallocator = &Deallocate;
    options.userdata = this;
    return options;
  }

 private:
  // Before every block: as aligned as malloc's blocks. A chunk's header
  // links the chunks; a large block's links it with the others, both ways;
  // a small block's holds its size class in `previous`'s place, and `next`
  // links it with the free ones of its class once it is freed.
  struct alignas(std::max_align_t) Header {
    Header* previous;
    Header* next;
  };
  static constexpr std::size_t kHeader = sizeof(Header);
  // Size classes (header included): every 16 bytes up to 512, then powers
  // of two up to kLargest; the blocks of one class come in SizeOf() bytes.
  static constexpr std::size_t kFine = 512;
  static constexpr std::size_t kLargest = 4096;
  static constexpr std::size_t kClasses = kFine / 16 - 1 + 3;
  static constexpr std::size_t kChunk = 64 * 1024;

  static std::size_t ClassOf(std::size_t bytes) {
    if (bytes <= kFine) return (std::max<std::size_t>(bytes, 32) + 15) / 16 - 2;
    std::size_t size_class = kFine / 16 - 1;
    for (std::size_t size = 2 * kFine; size < bytes; size *= 2) ++size_class;
    return size_class;
  }
  static std::size_t SizeOf(std::size_t size_class) {
    if (size_class < kFine / 16 - 1) return (size_class + 2) * 16;
    return kFine << (size_class - (kFine / 16 - 2));
  }

  static void* Allocate(void* userdata, std::size_t size) {
    auto& memory = *static_cast<TreeMemory*>(userdata);
    if (size + kHeader > kLargest) return memory.AllocateLarge(size);
    const std::size_t size_class = ClassOf(size + kHeader);
    Header* block = memory.free_[size_class];
    if (block != nullptr) {
      memory.free_[size_class] = block->next;
    } else {
      const std::size_t bytes = SizeOf(size_class);
      if (memory.left_ < bytes) {
        auto* chunk = static_cast<Header*>(std::malloc(kChunk));
        if (chunk == nullptr) return nullptr;
        chunk->next = memory.chunks_;
        memory.chunks_ = chunk;
        memory.next_ = reinterpret_cast<unsigned char*>(chunk + 1);
        memory.left_ = kChunk - kHeader;
      }
      block = reinterpret_cast<Header*>(memory.next_);
      memory.next_ += bytes;
      memory.left_ -= bytes;
    }
    block->previous = reinterpret_cast<Header*>(size_class + 1);
    return block + 1;
  }

  void* AllocateLarge(std::size_t size) {
    auto* header = static_cast<Header*>(std::malloc(kHeader + size));
    if (header == nullptr) return nullptr;
    header->previous = nullptr;
    header->next = large_;
    if (large_ != nullptr) large_->previous = header;
    large_ = header;
    return header + 1;
  }

  static void Deallocate(void* userdata, void* block) {
    if (block == nullptr) return;
    auto& memory = *static_cast<TreeMemory*>(userdata);
    Header* header = static_cast<Header*>(block) - 1;
    if (memory.IsSmall(header)) {
      const std::size_t size_class = reinterpret_cast<std::size_t>(header->previous) - 1;
      header->next = memory.free_[size_class];
      memory.free_[size_class] = header;
      return;
    }
    if (header->previous != nullptr) header->previous->next = header->next;
    if (header->next != nullptr) header->next->previous = header->previous;
    if (memory.large_ == header) memory.large_ = header->next;
    std::free(header);
  }

  // A small block's header holds its class plus one where a large block's
  // holds a pointer or null: no pointer is that small.
  static bool IsSmall(const Header* header) {
    const auto value = reinterpret_cast<std::size_t>(header->previous);
    return value >= 1 && value <= kClasses;
  }

  Header* chunks_ = nullptr;
  Header* large_ = nullptr;
  std::array<Header*, kClasses> free_{};
  unsigned char* next_ = nullptr;  // where the current chunk's free part starts
  std::size_t left_ = 0;           // and its size
};

}  // namespace brezlin::pages
