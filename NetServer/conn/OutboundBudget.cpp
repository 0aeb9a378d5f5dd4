#include "NetServer/conn/OutboundBudget.h"

#include <cctype>
#include <cstdio>
#include <new>
#include <string>

#include "NetServer/platform/Platform.h"

namespace NetServer {

constexpr std::size_t OutboundBudget::kSmallHolding;
constexpr std::size_t OutboundBudget::kDefaultProcessBytes;

namespace {

// The bound `text` names: decimal digits with optional spaces around them,
// at least 1; larger than the address space reads as SIZE_MAX. False for
// anything else.
bool ReadBound(const std::string& text, std::size_t& bound) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const std::size_t first = i;
  std::size_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::size_t digit = static_cast<std::size_t>(text[i] - '0');
    value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
  }
  if (i == first) return false;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i != text.size() || value == 0) return false;
  bound = value;
  return true;
}

std::size_t ProcessBound() {
  std::string text;
  std::size_t bound = OutboundBudget::kDefaultProcessBytes;
  if (platform::GetEnv(OutboundBudget::kProcessVariable, text) && !ReadBound(text, bound)) {
    std::fprintf(stderr, "NetServer: %s=%s is ignored (a byte bound is a whole number of at least 1)\n",
                 OutboundBudget::kProcessVariable, text.c_str());
  }
  return bound;
}

}  // namespace

// Never destroyed: sessions of a server that a host's own static object
// holds may give back after the library's statics are gone. Made in static
// storage, so that a module holding the library leaves nothing on the heap
// when it is unloaded.
OutboundBudget& OutboundBudget::Process() {
  alignas(OutboundBudget) static unsigned char storage[sizeof(OutboundBudget)];
  static OutboundBudget* const process = [] {
    OutboundBudget* budget = new (storage) OutboundBudget;
    budget->SetBounds(SIZE_MAX, ProcessBound());
    return budget;
  }();
  return *process;
}

}  // namespace NetServer
