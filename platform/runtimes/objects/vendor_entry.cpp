// The stand-in of a vendor runtime library that the encoder probe only
// looks for: one exported entry, named by TORVEX_RUNTIME_ENTRY at build time,
// or none when the macro is not given.

#include <cstdint>

#ifdef TORVEX_RUNTIME_ENTRY
extern "C" __attribute__((visibility("default"))) std::int32_t TORVEX_RUNTIME_ENTRY() { return 0; }
#endif
