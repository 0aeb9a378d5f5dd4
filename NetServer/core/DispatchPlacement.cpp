#include "NetServer/core/DispatchPlacement.h"

#include "NetServer/platform/ThreadPlacement.h"

namespace NetServer {

void DispatchPlacement::AfterTake(bool slept, std::size_t messages, std::chrono::nanoseconds perMessage, int waker) {
  if (slept && messages <= kLightBatch && perMessage <= kLightHostTime) {
    busyRun_ = 0;
    if (++lightRun_ < kLightToPlace || waker < 0 || waker == placedOn_) return;
    // The waker moved, or the load turned light: beside it from now on.
    if (platform::KeepOnProcessor(waker)) placedOn_ = waker;
    return;
  }
  lightRun_ = 0;
  if (placedOn_ >= 0 && ++busyRun_ >= kBusyToSpread) Spread();
}

void DispatchPlacement::Spread() {
  busyRun_ = 0;
  if (placedOn_ < 0) return;
  platform::KeepOnProcessor(-1);
  placedOn_ = -1;
}

}  // namespace NetServer
