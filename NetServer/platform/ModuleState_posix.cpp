// Module life on POSIX systems: a shared library is not unloaded under
// running threads by the loader's own lock, so there is nothing to pin, and
// threads start and end without the loader.
#include "NetServer/platform/ModuleState.h"

namespace NetServer {

bool ModuleState::KeepLoadedUntilExit() { return true; }

bool ModuleState::InsideLoader() { return false; }

bool ModuleState::LoaderShutsDown() { return false; }

}  // namespace NetServer
