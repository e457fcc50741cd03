// A writer killed between creating its temporary file and renaming it (kill -9, a power cut)
// leaves that file behind, hidden, with a whole copy of what it was writing: secrets included.
// The sweep clears such leftovers from a folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin {

// How old a temporary file must be before the sweep takes it for a leftover. Another process may
// be writing in the same folder while this one sweeps it (a maintenance command beside a running
// server, whose run-state and credential writes take no lock); a live writer holds its temporary
// name only for one write and flush, seconds at the very worst, so a file untouched for this long
// has no writer any more.
inline constexpr std::chrono::seconds kLeftoverAge = std::chrono::minutes(10);

// Whether the program writes a file of this name (in the folder being swept): only the temporary
// names of such files are its own, as anyone may keep a ".notes-2024" of their own beside them.
using WrittenHere = std::function<bool(std::string_view fileName)>;

// Removes, from one folder (not below it), the regular files whose names are the durable writer's
// temporary names of a file `written` accepts and that were last written longer than `olderThan`
// ago. Anything else (other names, links, folders) stays; a folder that cannot be listed and a file
// that cannot be removed are left as they are. Returns how many files it removed.
std::size_t sweepTemporaryFiles(const std::string& dir, const WrittenHere& written,
                                std::chrono::seconds olderThan = kLeftoverAge);

}  // namespace tavrin
