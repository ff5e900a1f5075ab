// The DLL's entry points. Once loaded, the DLL stays loaded until the process
// ends (FreeLibrary then leaves it mapped): a timer thread is detached, and
// after it has reported that its job is over it still returns through the
// DLL's code (the C++ runtime is linked into the DLL), so a FreeLibrary at
// that moment would unmap the code under it.
//
// Being pinned, the DLL is detached only when the process ends, and then
// nothing of the C runtime's teardown is run: every state of the library is
// allocated once and never destroyed, and the log writes each line through
// at once. That teardown would delete the thread-local keys of the static
// winpthreads, whose key lock the exits of many short-lived threads can leave
// in a state where that delete waits forever: the host would hang as it exits.
#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE pinned = nullptr;
        // Takes the loader lock this thread already holds; loads nothing.
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(instance), &pinned);
    }
    return TRUE;
}

// The linker's entry point (cmake/platform_windows.cmake): the C runtime's own
// for every call but the detach of an ending process (`reserved` set), which
// the operating system's reclaiming of the process makes needless.
extern "C" BOOL WINAPI qor_dll_entry(HANDLE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        return TRUE;
    }
    return DllMainCRTStartup(instance, reason, reserved);
}
