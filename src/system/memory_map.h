#pragma once
// A read-only view of a whole file in memory (mmap), unmapped when it goes. The descriptor it was made
// from may be closed at once: the mapping stays valid.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace korvanta::system {

class MemoryMap {
 public:
  // The first `size` bytes of the file open at `fd` (an empty view for 0).
  static Result<MemoryMap> of(int fd, std::size_t size);
  // The whole file at `path`, as long as it is now.
  static Result<MemoryMap> of_file(const std::filesystem::path& path);

  MemoryMap(MemoryMap&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  MemoryMap& operator=(MemoryMap&&) = delete;
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap();

  std::string_view bytes() const { return {static_cast<const char*>(data_), data_ ? size_ : 0}; }

  // Gives back the whole pages inside `part` (a view into the mapping): read once, they are not needed
  // again, and a large file need not stay resident.
  void drop(std::string_view part);

 private:
  MemoryMap(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

}  // namespace korvanta::system
