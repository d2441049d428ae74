// The DLL's load and unload entry. The media state is a plain static that lives from
// load to unload; nothing is set up here, and thread starts and ends are of no interest.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
