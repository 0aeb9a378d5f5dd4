// Giving freed heap memory back to the operating system, with the real
// call on Windows and the C library's on Linux (FreedMemory_win32.cpp and
// FreedMemory_posix.cpp; the build picks one).
#pragma once

namespace NetServer {
namespace platform {

// Hands the C runtime heap's free pages back to the system as far as its
// allocator can: with the GNU C library malloc_trim(0), which also releases
// free pages amid the heap (plain free() only gives back its top); on
// Windows _heapmin. Returns false where there is no such call. It walks
// the heap under the allocator's locks, so other threads' allocations wait
// meanwhile: call it rarely, after much has been freed. Thread safe.
bool ReturnFreedMemory();

}  // namespace platform
}  // namespace NetServer
