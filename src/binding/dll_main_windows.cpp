// The DLL's entry point: once loaded, the DLL stays loaded until the process
// ends (FreeLibrary then leaves it mapped). A timer thread is detached; after
// it has reported that its job is over it still returns through the DLL's
// code (the C++ runtime is linked into the DLL), and a FreeLibrary at that
// moment would unmap the code under it.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE pinned = nullptr;
        // Takes the loader lock this thread already holds; loads nothing.
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(instance), &pinned);
    }
    return TRUE;
}
