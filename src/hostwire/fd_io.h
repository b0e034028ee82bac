#pragma once
// The link over a blocking descriptor (a connected unix socket used from a plain thread): the
// read and write functions that ReadFrame, ReadLine and WriteFrame take.
//
//   Decoder dec;
//   auto frame = ReadFrame(FdReader{fd}, dec);
//   auto st = WriteFrame(FdWriter{fd}, kindOutput, seq, bytes);
#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tolvane::hostwire {

// One read(2), retried on EINTR: the count, 0 at the end of input, or the errno as an error.
base::Result<std::size_t> readFd(int fd, std::span<char> buffer);
// write(2) until every byte is out, retried on EINTR.
base::Status writeAllFd(int fd, std::string_view bytes);

struct FdReader {
  int fd;
  base::Result<std::size_t> operator()(std::span<char> buffer) const { return readFd(fd, buffer); }
};

struct FdWriter {
  int fd;
  base::Status operator()(std::string_view bytes) const { return writeAllFd(fd, bytes); }
};

}  // namespace tolvane::hostwire
