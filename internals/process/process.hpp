#pragma once

// Settings of the whole process, made once at start before anything else.

namespace process {

// The process holds the signing key: no core dump, and no other process of the same user may read
// its memory.
void ForbidDumps();

// Thousands of connections need more descriptors than the usual soft limit of 1024: the soft
// limit is raised to the hard one.
void RaiseOpenFileLimit();

// Buffers of 128 KiB and more come straight from the system and go straight back when freed. The
// allocator would otherwise raise that threshold as it sees large blocks freed and keep them: an
// attack of large unfinished request heads would leave the process that much larger for good.
void ConfigureAllocator();

}  // namespace process
