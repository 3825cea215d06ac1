#pragma once

// Giving memory back to the system after clients made buffers grow: without it the allocator keeps
// what an attack of large unfinished heads made it take, long after those clients are gone.

#include <cstddef>

namespace http {

// Records that a buffer of `bytes` was freed.
void NoteReleased(std::size_t bytes);

// Hands free memory back to the system when enough was released since the last time; cheap
// otherwise. Called now and then.
void TrimIfReleased();

}  // namespace http
