#include "NetServer/platform/ThreadPlacement.h"

namespace NetServer {
namespace platform {

// The system places the library's threads: a thread kept on one processor
// here would ignore the processor groups and the affinity the host chose.
int CurrentProcessor() { return -1; }

bool KeepOnProcessor(int) { return false; }

}  // namespace platform
}  // namespace NetServer
