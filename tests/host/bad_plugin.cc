// Libraries the host must refuse, one per BAD_KIND: 1 lacks the interface
// version export, 2 exports another interface version, 3 another record
// size.
#include "host/plugin.h"

#ifndef BAD_KIND
#error "BAD_KIND selects the fault"
#endif

// A namespace-scope const has internal linkage in C++, so this earlier extern declaration is what
// lets the definitions below be exported under an unmangled name.
extern "C" QUARN_EXPORT const int _quarn_sizeof_struct_st_plugin_;
extern "C" QUARN_EXPORT st_plugin _quarn_plugin_declarations_[2];
#if BAD_KIND == 1
const int _quarn_sizeof_struct_st_plugin_ = sizeof(st_plugin);
#elif BAD_KIND == 2
extern "C" QUARN_EXPORT const int _quarn_plugin_interface_version_;
const int _quarn_plugin_interface_version_ = 0x0109;
const int _quarn_sizeof_struct_st_plugin_ = sizeof(st_plugin);
#else
extern "C" QUARN_EXPORT const int _quarn_plugin_interface_version_;
const int _quarn_plugin_interface_version_ = QUARN_PLUGIN_INTERFACE_VERSION;
// Every BAD_KIND other than 1 and 2 lands here. The version is the right one, so the size is the
// only mismatch.
const int _quarn_sizeof_struct_st_plugin_ = sizeof(st_plugin) - 8;
#endif

static int bad_init(void *) { return 0; }

// The first record is filled in and the zeroed second one ends the list.
st_plugin _quarn_plugin_declarations_[2] = {
    {QUARN_DAEMON_PLUGIN, nullptr, "host_bad", "quarn", "refused", 0, bad_init,
     nullptr, nullptr, 1, nullptr, nullptr, nullptr, 0},
    {0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
     nullptr, nullptr, nullptr, 0}};
