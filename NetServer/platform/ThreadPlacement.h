// Placement of the library's own threads on the processors, where the
// system lets a program choose it (ThreadPlacement_posix.cpp on Linux;
// elsewhere, Windows included, the system places every thread and these
// calls do nothing).
#pragma once

namespace NetServer {
namespace platform {

// The processor the calling thread runs on at this moment, or -1 where the
// system does not tell. Cheap enough to call per wake-up. Thread safe.
int CurrentProcessor();

// Keeps the calling thread on processor `processor` (true when the system
// took it), or with -1 gives it back the processors it could run on before
// its first call. Calling thread only; meant for the library's own threads.
bool KeepOnProcessor(int processor);

}  // namespace platform
}  // namespace NetServer
