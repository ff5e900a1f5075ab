/*
 * A host as Windows tills are written: it loads libQOR_POS_SDK_CORE.dll at run
 * time with LoadLibraryW, finds every export with GetProcAddress and runs one
 * transaction, over IP or over USB.
 *
 *   loadlibrary_host.exe --library PATH --key K --request R [--timeout MS]
 *                        (--address A | --usb [--adapter COMn=HARDWARE-ID])
 *                        [--log-directory DIR] [--cancel-after MS]
 *
 * --cancel-after cancels the wait from a second thread after MS ms; the host
 * then also prints "waited N ms".
 *
 * --adapter first registers a USB serial adapter on COMn with the hardware id
 * in the registry, where SetupAPI lists it (for a Wine prefix that has none).
 *
 * Prints "library VERSION", then "reply: TEXT" or "no reply: error N: MESSAGE",
 * and "library stays loaded" when the DLL is still mapped after FreeLibrary.
 * Exits 0 when every export was found and the calls that start the
 * transaction returned 0, else 1; 2 for a bad command line.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "qor_pos_sdk.h"

/* Each export's type, taken from the header so the two cannot drift apart. */
struct exports {
    __typeof__(QOR_GetVersion)* get_version;
    __typeof__(QOR_GetErrorCode)* get_error_code;
    __typeof__(QOR_GetErrorMessage)* get_error_message;
    __typeof__(QOR_InitUsbConnection)* init_usb;
    __typeof__(QOR_ReleaseUsbConnection)* release_usb;
    __typeof__(QOR_SendDataByUsb)* send_usb;
    __typeof__(QOR_WaitForResponse)* wait_for_response;
    __typeof__(QOR_CancelWaitingPosTerminal)* cancel;
    __typeof__(QOR_UpdateKey)* update_key;
    __typeof__(QOR_InitIpConnection)* init_ip;
    __typeof__(QOR_ReleaseIpConnection)* release_ip;
    __typeof__(QOR_UpdateIpAddress)* update_ip_address;
    __typeof__(QOR_SendDataByIp)* send_ip;
    __typeof__(QOR_SetLogDirectoryPath)* set_log_directory;
    __typeof__(QOR_RemoveLogDirectoryPath)* remove_log_directory;
};

/* Finds one export into *slot; reports a missing one. */
static int find(HMODULE library, const char* name, FARPROC* slot) {
    *slot = GetProcAddress(library, name);
    if (*slot == NULL) fprintf(stderr, "export %s not found (error %lu)\n", name, GetLastError());
    return *slot != NULL;
}

#define FIND(field, name) find(library, name, (FARPROC*)&api->field)

static int find_all(HMODULE library, struct exports* api) {
    int found = 1;
    found &= FIND(get_version, "QOR_GetVersion");
    found &= FIND(get_error_code, "QOR_GetErrorCode");
    found &= FIND(get_error_message, "QOR_GetErrorMessage");
    found &= FIND(init_usb, "QOR_InitUsbConnection");
    found &= FIND(release_usb, "QOR_ReleaseUsbConnection");
    found &= FIND(send_usb, "QOR_SendDataByUsb");
    found &= FIND(wait_for_response, "QOR_WaitForResponse");
    found &= FIND(cancel, "QOR_CancelWaitingPosTerminal");
    found &= FIND(update_key, "QOR_UpdateKey");
    found &= FIND(init_ip, "QOR_InitIpConnection");
    found &= FIND(release_ip, "QOR_ReleaseIpConnection");
    found &= FIND(update_ip_address, "QOR_UpdateIpAddress");
    found &= FIND(send_ip, "QOR_SendDataByIp");
    found &= FIND(set_log_directory, "QOR_SetLogDirectoryPath");
    found &= FIND(remove_log_directory, "QOR_RemoveLogDirectoryPath");
    return found;
}

/* One value of the device's registry key; REG_MULTI_SZ values carry their
 * own final NUL in the text. */
static int set_value(HKEY key, const wchar_t* name, DWORD type, const wchar_t* text, size_t units) {
    return RegSetValueExW(key, name, 0, type, (const BYTE*)text, (DWORD)(units * sizeof(wchar_t))) == ERROR_SUCCESS;
}

/* Registers a device of the Ports class as the device manager would: under
 * HKLM\System\CurrentControlSet\Enum, with its port name in "Device
 * Parameters". adapter is "COMn=HARDWARE-ID", both ASCII. */
static int register_adapter(const char* adapter) {
    const char* equals = strchr(adapter, '=');
    if (equals == NULL) return 0;
    wchar_t port[32] = L"";
    wchar_t ids[256] = L"";
    wchar_t path[512] = L"";
    swprintf(port, 32, L"%.*hs", (int)(equals - adapter), adapter);
    swprintf(ids, 255, L"%hs", equals + 1); /* the last unit stays NUL: the list's end */
    swprintf(path, 512, L"System\\CurrentControlSet\\Enum\\USB\\QOR_ADAPTER\\%ls", port);
    HKEY key = NULL;
    HKEY parameters = NULL;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS) {
        return 0;
    }
    const wchar_t ports_class[] = L"{4D36E978-E325-11CE-BFC1-08002BE10318}";
    const wchar_t name[] = L"USB Serial Port";
    int ok = set_value(key, L"ClassGUID", REG_SZ, ports_class, wcslen(ports_class) + 1) &&
             set_value(key, L"HardwareID", REG_MULTI_SZ, ids, wcslen(ids) + 2) &&
             set_value(key, L"FriendlyName", REG_SZ, name, wcslen(name) + 1) &&
             RegCreateKeyExW(key, L"Device Parameters", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &parameters, NULL) ==
                 ERROR_SUCCESS &&
             set_value(parameters, L"PortName", REG_SZ, port, wcslen(port) + 1);
    if (parameters != NULL) RegCloseKey(parameters);
    RegCloseKey(key);
    return ok;
}

struct canceller {
    __typeof__(QOR_CancelWaitingPosTerminal)* cancel;
    DWORD after_ms;
};

static DWORD WINAPI cancel_later(void* argument) {
    const struct canceller* canceller = argument;
    Sleep(canceller->after_ms);
    canceller->cancel();
    return 0;
}

/* Units up to U+00FF, one per byte, as the library takes them. */
static wchar_t* widen(const char* text) {
    const size_t length = strlen(text);
    wchar_t* wide = calloc(length + 1, sizeof *wide);
    if (wide == NULL) exit(1);
    for (size_t i = 0; i < length; ++i) wide[i] = (wchar_t)(unsigned char)text[i];
    return wide;
}

/* Each unit written as its byte: the terminal's reply is already bytes. */
static void print_units(const wchar_t* text) {
    for (; *text != L'\0'; ++text) putchar((int)(*text & 0xFF));
}

/* One transaction, its arguments and its outcome (status 0: the calls that
 * start it returned 0). */
struct transaction {
    struct exports api;
    int usb;
    const char* address;
    const char* key;
    const char* request;
    const char* log_directory;
    int timeout_ms;
    int cancel_after_ms;
    int status;
};

static DWORD WINAPI run_transaction(void* argument) {
    struct transaction* job = argument;
    const struct exports api = job->api;
    const int usb = job->usb;
    wchar_t* wide_address = widen(usb ? "" : job->address);
    wchar_t* wide_key = widen(job->key);
    wchar_t* wide_request = widen(job->request);
    wchar_t* wide_log_directory = widen(job->log_directory != NULL ? job->log_directory : "");
    const int initialised = usb ? api.init_usb(wide_key) : api.init_ip(wide_address, wide_key);
    if (initialised != 0) {
        printf("init failed: error %d\n", api.get_error_code());
    } else if (job->log_directory != NULL && api.set_log_directory(wide_log_directory) != 0) {
        printf("log directory refused: error %d\n", api.get_error_code());
    } else if ((usb ? api.send_usb(wide_request, job->timeout_ms) : api.send_ip(wide_request, job->timeout_ms)) != 0) {
        printf("send failed: error %d\n", api.get_error_code());
    } else {
        struct canceller canceller = {api.cancel, (DWORD)job->cancel_after_ms};
        HANDLE cancelling = NULL;
        const ULONGLONG started = GetTickCount64();
        if (job->cancel_after_ms >= 0) {
            cancelling = CreateThread(NULL, 0, cancel_later, &canceller, 0, NULL);
            if (cancelling == NULL) fprintf(stderr, "CreateThread failed: error %lu\n", GetLastError());
        }
        const wchar_t* reply = api.wait_for_response();
        if (cancelling != NULL) {
            printf("waited %llu ms\n", (unsigned long long)(GetTickCount64() - started));
            WaitForSingleObject(cancelling, INFINITE);
            CloseHandle(cancelling);
        }
        if (reply[0] != L'\0') {
            fputs("reply: ", stdout);
            print_units(reply);
        } else {
            printf("no reply: error %d: ", api.get_error_code());
            print_units(api.get_error_message());
        }
        putchar('\n');
        job->status = job->cancel_after_ms >= 0 && cancelling == NULL;
    }
    if (usb) {
        api.release_usb();
    } else {
        api.release_ip();
    }
    free(wide_address);
    free(wide_key);
    free(wide_request);
    free(wide_log_directory);
    return 0;
}

int main(int argc, char** argv) {
    const char* library_path = NULL;
    const char* address = NULL;
    const char* key = NULL;
    const char* request = NULL;
    const char* adapter = NULL;
    const char* log_directory = NULL;
    int usb = 0;
    int timeout_ms = 10000;
    int cancel_after_ms = -1;
    int usage = 0;
    for (int i = 1; i < argc && !usage; ++i) {
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--usb") == 0) {
            usb = 1;
            continue;
        }
        if (value == NULL)
            usage = 1;
        else if (strcmp(argv[i], "--library") == 0)
            library_path = value;
        else if (strcmp(argv[i], "--address") == 0)
            address = value;
        else if (strcmp(argv[i], "--key") == 0)
            key = value;
        else if (strcmp(argv[i], "--request") == 0)
            request = value;
        else if (strcmp(argv[i], "--adapter") == 0)
            adapter = value;
        else if (strcmp(argv[i], "--log-directory") == 0)
            log_directory = value;
        else if (strcmp(argv[i], "--timeout") == 0)
            timeout_ms = atoi(value);
        else if (strcmp(argv[i], "--cancel-after") == 0)
            cancel_after_ms = atoi(value);
        else
            usage = 1;
        ++i;
    }
    if (usage || !library_path || !key || !request || usb == (address != NULL)) {
        fprintf(stderr,
                "usage: loadlibrary_host --library PATH --key K --request R [--timeout MS]\n"
                "                       (--address A | --usb [--adapter COMn=HARDWARE-ID])\n"
                "                       [--log-directory DIR] [--cancel-after MS]\n");
        return 2;
    }
    if (adapter != NULL && !register_adapter(adapter)) {
        fprintf(stderr, "cannot register the adapter %s\n", adapter);
        return 1;
    }

    wchar_t* wide_path = widen(library_path);
    HMODULE library = LoadLibraryW(wide_path);
    free(wide_path);
    if (library == NULL) {
        fprintf(stderr, "LoadLibraryW(%s) failed: error %lu\n", library_path, GetLastError());
        return 1;
    }
    struct transaction job = {{0}, usb, address, key, request, log_directory, timeout_ms, cancel_after_ms, 1};
    if (!find_all(library, &job.api)) return 1;
    printf("library %s\n", job.api.get_version());
    /* On a thread of its own, as tills run it, which has ended by the
     * FreeLibrary below: the C++ runtime holds the DLL for a thread that
     * called it only while that thread lives. */
    HANDLE worker = CreateThread(NULL, 0, run_transaction, &job, 0, NULL);
    if (worker == NULL) {
        fprintf(stderr, "CreateThread failed: error %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    int status = job.status;
    fflush(stdout);
    if (!FreeLibrary(library)) {
        fprintf(stderr, "FreeLibrary failed: error %lu\n", GetLastError());
        status = 1;
    }
    /* The DLL keeps itself loaded: a thread of the job may still be leaving its code. */
    if (GetModuleHandleW(L"libQOR_POS_SDK_CORE.dll") != NULL) printf("library stays loaded\n");
    return status;
}
