/*
 * Maps files read-only and lets stretches of a mapping go early; a null data_ marks an empty or
 * moved-from view, which the destructor and drop skip.
 */
#include "system/memory_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system/system_error.h"
#include "system/unique_fd.h"

namespace korvanta::system {

Result<MemoryMap> MemoryMap::of(int fd, std::size_t size) {
  // mmap refuses a length of 0 with EINVAL, so an empty file gets no mapping.
  if (size == 0) return MemoryMap(nullptr, 0);
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return os_error(errno);
  return MemoryMap(data, size);
}

Result<MemoryMap> MemoryMap::of_file(const std::filesystem::path& path) {
  auto fd = UniqueFd::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return os_error(errno);
  return of(fd->get(), static_cast<std::size_t>(st.st_size));
}

MemoryMap::~MemoryMap() {
  if (data_) munmap(data_, size_);
}

void MemoryMap::drop(std::string_view part) {
  if (!data_ || part.empty()) return;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t begin = static_cast<std::size_t>(part.data() - static_cast<const char*>(data_));
  std::size_t end = begin + part.size();
  // The start rounds up and the end down, so pages shared with neighbouring bytes stay: with
  // 4096-byte pages, bytes 100 to 9000 give up only 4096 to 8192.
  begin = (begin + page - 1) / page * page;
  end -= end % page;
  if (end > begin) (void)madvise(static_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
}

}  // namespace korvanta::system
