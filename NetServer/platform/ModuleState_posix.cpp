// Module life on POSIX systems: a shared library is not unloaded under
// running threads by the loader's own lock, so there is nothing to pin.
#include "NetServer/platform/ModuleState.h"

namespace NetServer {

bool ModuleState::KeepLoadedUntilExit() { return true; }

}  // namespace NetServer
