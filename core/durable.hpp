// The one way state files are written: complete or not at all. Bytes go to a hidden temporary file
// beside the target, are flushed to stable storage, made private (0600) and renamed over the target;
// the directory is flushed too, so a finished write survives a power cut. Once the rename has put
// the new file in place the write has succeeded: a folder flush that fails even when retried is
// logged, not reported as a failed write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tavrin {

Result<void> atomicWrite(const std::string& path, const json::Value& value);
Result<void> atomicBytes(const std::string& path, std::string_view bytes);
// Writes a file in place (created 0600, or truncated) and flushes it to stable storage. Not atomic:
// for files whose name is new, where no complete older version could be lost.
Result<void> writeSynced(const std::string& path, std::string_view bytes);

// The hidden name under which atomicBytes writes a file's new contents before renaming them over
// it: "." + the file's name + "-" + a decimal number below 10^9 (here `random` modulo 10^9). The
// writer and the sweep of its leftovers (durable_sweep.hpp) both go by this one form.
std::string temporaryNameOf(std::string_view fileName, std::uint64_t random);
// The file a name of that form was the temporary of ("relay.json" for ".relay.json-42"); nothing
// for a name of any other form.
std::optional<std::string_view> temporaryTargetOf(std::string_view name);

// Creates a directory and its missing parents with mode 0700.
Result<void> makeDirs(const std::string& dir);

}  // namespace tavrin
