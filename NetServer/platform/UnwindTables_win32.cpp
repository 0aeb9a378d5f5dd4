// Compiled only into the Windows DLL that has the C++ runtime linked in
// (NETSERVER_STATIC_RUNTIME). That DLL throws and catches its exceptions
// with its own copy of the unwinder, which finds a function's unwind table
// only if the table was registered with that copy. The compiler's startup
// code registers the DLL's tables (its .eh_frame section) with
// libgcc_s_dw2-1.dll instead whenever a module of that name is already in
// the process: a host or another DLL built by any mingw-w64 on the shared
// runtime, of either thread model. Every exception thrown inside the library
// would then end the process (std::terminate). UnwindTables registers the
// tables with the DLL's own unwinder too, at load, and takes them back at
// unload. It has no interface: one static object does the work.
#include <windows.h>

#include <cstdint>

extern "C" void __register_frame_info(const void* begin, void* object);
extern "C" void* __deregister_frame_info(const void* begin);

namespace {

// An empty array inside the DLL's .eh_frame, to find that section by.
__attribute__((used, section(".eh_frame"), aligned(4))) const char kInUnwindTables[] = {};

// Loader thread only: built while the DLL is loaded, destroyed as it is
// unloaded (or the process ends).
class UnwindTables {
 public:
  UnwindTables() {
    if (GetModuleHandleW(L"libgcc_s_dw2-1.dll") == nullptr) return;  // the startup code used this DLL's unwinder
    begin_ = SectionHolding(kInUnwindTables);
    if (begin_ != nullptr) __register_frame_info(begin_, object_);
  }
  ~UnwindTables() {
    if (begin_ != nullptr) __deregister_frame_info(begin_);
  }
  UnwindTables(const UnwindTables&) = delete;
  UnwindTables& operator=(const UnwindTables&) = delete;

 private:
  // The start of the section of this module that holds `address`, or null.
  static const void* SectionHolding(const void* address) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &self))
      return nullptr;
    const auto* base = reinterpret_cast<const unsigned char*>(self);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    const std::uintptr_t rva = static_cast<const unsigned char*>(address) - base;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
      if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
        return base + section->VirtualAddress;
    }
    return nullptr;
  }

  const void* begin_ = nullptr;
  // The unwinder's record of the registration (its struct object, 6 words
  // in this runtime), with room to spare.
  void* object_[16] = {};
};

__attribute__((init_priority(101))) UnwindTables g_unwind_tables;

}  // namespace
