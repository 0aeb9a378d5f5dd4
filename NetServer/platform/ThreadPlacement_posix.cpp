#include "NetServer/platform/ThreadPlacement.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace NetServer {
namespace platform {

#if defined(__linux__)

namespace {

// The processors the thread could run on before its first placement.
thread_local cpu_set_t tlsOwnSet;
thread_local bool tlsOwnSetKnown = false;

}  // namespace

int CurrentProcessor() { return ::sched_getcpu(); }

bool KeepOnProcessor(int processor) {
  if (!tlsOwnSetKnown) {
    if (::pthread_getaffinity_np(::pthread_self(), sizeof tlsOwnSet, &tlsOwnSet) != 0) return false;
    tlsOwnSetKnown = true;
  }
  if (processor < 0) return ::pthread_setaffinity_np(::pthread_self(), sizeof tlsOwnSet, &tlsOwnSet) == 0;
  // Only where the thread may run anyway: a host's or an operator's
  // narrower set is kept.
  if (processor >= CPU_SETSIZE || !CPU_ISSET(processor, &tlsOwnSet)) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

#else

int CurrentProcessor() { return -1; }

bool KeepOnProcessor(int) { return false; }

#endif

}  // namespace platform
}  // namespace NetServer
