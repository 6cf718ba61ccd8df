#pragma once
// Reading a gzip file's uncompressed bytes block by block. Inflation (ISA-L's igzip, several times faster
// than zlib) runs on a thread of its own a few blocks ahead of the reader, so that inflating the archive
// and writing its files overlap. Memory stays at a few blocks whatever the archive's size.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace korvanta::updater {

class GzipReader {
 public:
  static Result<std::unique_ptr<GzipReader>> open(const std::filesystem::path& file);
  virtual ~GzipReader() = default;

  // The next block of uncompressed bytes, valid until the next call; empty at the end of the stream.
  // Fails when the file is not a whole gzip stream (damaged, cut short, a wrong checksum).
  virtual Result<std::string_view> next() = 0;
};

}  // namespace korvanta::updater
