// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin {

// Far above any file the program reads whole: the manager accepts request bodies of at most
// 256 KiB and TLS files of at most 128 KiB, so no document, secret list or asset it writes comes
// near it, and a certificate bundle handed to pairing (a few hundred KiB) fits many times over.
// It only stops a file that someone grew or replaced from taking the reader's memory.
inline constexpr std::size_t maxFileBytes = std::size_t{16} << 20;

// Whether the last part of the path may be a symbolic link. State files may not: the program
// never makes one there. Files the operator names on the command line may.
enum class Links { refuse, follow };

// The file's bytes, or the system's error (ENOENT for a missing file, ELOOP for a refused link,
// EISDIR for a folder, EFBIG above maxFileBytes; "not a regular file" for a FIFO, device or
// socket). The file is opened without waiting, so a FIFO or device put in the place of a file
// cannot hang the reader, and anything but a regular file is refused at once.
Result<std::string> readFileBytes(const std::string& path, Links links = Links::refuse);

// The same file handed to `piece` a few KiB at a time, never all in memory at once, so a file of
// any size can be read through (hashed, say); the refusals of readFileBytes but the size cap. The
// first failure of `piece` ends the reading and is returned.
Result<void> readFilePieces(const std::string& path, const std::function<Result<void>(std::string_view)>& piece,
                            Links links = Links::refuse);

}  // namespace tavrin
