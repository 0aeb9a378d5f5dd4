#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#include "NetServer/platform/FreedMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace NetServer {
namespace platform {

bool ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
  return true;
#else
  return false;  // other C libraries give back what they can on free()
#endif
}

}  // namespace platform
}  // namespace NetServer
