/*
 * A host as Windows tills are written: it loads libQOR_POS_SDK_CORE.dll at run
 * time with LoadLibraryW, finds every export with GetProcAddress and runs one
 * IP transaction.
 *
 *   loadlibrary_host.exe --library PATH --address A --key K --request R [--timeout MS]
 *
 * Prints "library VERSION", then "reply: TEXT" or "no reply: error N: MESSAGE".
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

int main(int argc, char** argv) {
    const char* library_path = NULL;
    const char* address = NULL;
    const char* key = NULL;
    const char* request = NULL;
    int timeout_ms = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--library") == 0) library_path = argv[i + 1];
        else if (strcmp(argv[i], "--address") == 0) address = argv[i + 1];
        else if (strcmp(argv[i], "--key") == 0) key = argv[i + 1];
        else if (strcmp(argv[i], "--request") == 0) request = argv[i + 1];
        else if (strcmp(argv[i], "--timeout") == 0) timeout_ms = atoi(argv[i + 1]);
    }
    if (argc % 2 == 0 || !library_path || !address || !key || !request) {
        fprintf(stderr, "usage: loadlibrary_host --library PATH --address A --key K --request R [--timeout MS]\n");
        return 2;
    }

    wchar_t* wide_path = widen(library_path);
    HMODULE library = LoadLibraryW(wide_path);
    free(wide_path);
    if (library == NULL) {
        fprintf(stderr, "LoadLibraryW(%s) failed: error %lu\n", library_path, GetLastError());
        return 1;
    }
    struct exports api;
    if (!find_all(library, &api)) return 1;
    printf("library %s\n", api.get_version());

    wchar_t* wide_address = widen(address);
    wchar_t* wide_key = widen(key);
    wchar_t* wide_request = widen(request);
    int status = 1;
    if (api.init_ip(wide_address, wide_key) != 0) {
        printf("init failed: error %d\n", api.get_error_code());
    } else if (api.send_ip(wide_request, timeout_ms) != 0) {
        printf("send failed: error %d\n", api.get_error_code());
    } else {
        const wchar_t* reply = api.wait_for_response();
        if (reply[0] != L'\0') {
            fputs("reply: ", stdout);
            print_units(reply);
        } else {
            printf("no reply: error %d: ", api.get_error_code());
            print_units(api.get_error_message());
        }
        putchar('\n');
        status = 0;
    }
    api.release_ip();
    free(wide_address);
    free(wide_key);
    free(wide_request);
    fflush(stdout);
    /* The library's threads have all ended with the release: unloading is safe. */
    if (!FreeLibrary(library)) {
        fprintf(stderr, "FreeLibrary failed: error %lu\n", GetLastError());
        status = 1;
    }
    return status;
}
