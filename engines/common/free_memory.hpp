// Gives the allocator's free memory back to the system. After a crowd of connections has gone,
// glibc keeps the pages they used in its arenas (one per thread that allocated), resident, for
// reuse that may never come; trimming returns them. Elsewhere it does nothing.
#pragma once

namespace tavrin::engines {

void returnFreeMemory();

}  // namespace tavrin::engines
