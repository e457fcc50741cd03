// Damaged state files are never overwritten or deleted: what stands at such a file's name is kept
// under a time-stamped name of its own before anything replaces it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/state_dir.hpp"

namespace tavrin {

// The name a damaged copy of a state file gets: `stem` + ".damaged." + the Unix time in
// nanoseconds + ".json" (relay.damaged.N.json for relay.json).
std::string damagedCopyName(std::string_view stem);

// Keeps what stands at a damaged state file's name under the copy's name, as it is. A file the
// reader could take (`bytes`) is copied. Anything else is never read: a file too large to read, a
// link (dangling or looping) or a FIFO gets the copy's name as a second name, which keeps a link
// that very link, until the replacement takes the name in one rename; a folder, which can be
// neither linked nor renamed over, is moved aside.
Result<void> keepAside(const std::string& path, const std::string& copy, const std::optional<std::string>& bytes);

// Keeps the state file `stem` + ".json" aside under damagedCopyName(`stem`) when something stands
// at its name; for a file about to be replaced because its reader refused it.
Result<void> keepAsideIfPresent(const StateDir& dir, std::string_view stem);
// The same for a state file that is to be replaced whatever it holds: kept aside only when it is
// damaged (something stands at its name that is no readable JSON object).
Result<void> keepAsideIfDamaged(const StateDir& dir, std::string_view stem);

}  // namespace tavrin
