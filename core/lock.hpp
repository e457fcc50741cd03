// Process locks on a state file: an exclusive lock on the file's first byte. It excludes other
// processes and other opens within this process alike; the lock file itself is never deleted.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/release.hpp"

namespace tavrin {

// With failAtOnce a lock held elsewhere is an error at once; otherwise the call waits for it.
Result<ReleaseAction> lockFile(const std::string& path, bool failAtOnce);

// Whether some holder, in any process, has the lock of that file now. A missing file is held by
// nobody and is not created, so asking writes nothing.
Result<bool> lockHeld(const std::string& path);

}  // namespace tavrin
