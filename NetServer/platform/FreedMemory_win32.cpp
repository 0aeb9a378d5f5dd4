#include <malloc.h>

#include "NetServer/platform/FreedMemory.h"

namespace NetServer {
namespace platform {

bool ReturnFreedMemory() { return _heapmin() == 0; }

}  // namespace platform
}  // namespace NetServer
