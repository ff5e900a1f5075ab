/*
 * A host built as a Visual Studio project builds it: compiled for the MSVC
 * ABI (clang --target=x86_64-pc-windows-msvc or i686-pc-windows-msvc), linked
 * by lld-link against the SDK's libQOR_POS_SDK_CORE.lib, so that the Windows
 * loader binds the exports when the program starts. It uses no C runtime
 * (Debian has none for the MSVC ABI), only three kernel32 functions.
 *
 * Runs one IP transaction against the terminal at 127.0.0.1 with the key
 * "demo-key" and prints "library VERSION", then "reply: TEXT" or
 * "no reply: error N: MESSAGE". Exits 0 when the calls that start the
 * transaction returned 0, else 1.
 */
#include "qor_pos_sdk.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long count,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);

#define STANDARD_OUTPUT ((unsigned long)-11)

static void write_bytes(const char* bytes, unsigned long count) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(STANDARD_OUTPUT), bytes, count, &written, 0);
}

static void write_text(const char* text) {
    unsigned long count = 0;
    while (text[count] != '\0') ++count;
    write_bytes(text, count);
}

/* Texts travel one byte per unit: each unit is written as its byte. */
static void write_units(const wchar_t* text) {
    for (; *text != L'\0'; ++text) {
        char byte = (char)(*text & 0xFF);
        write_bytes(&byte, 1);
    }
}

static void write_number(int number) {
    char digits[12];
    int at = sizeof digits;
    unsigned int magnitude = number < 0 ? 0u - (unsigned int)number : (unsigned int)number;
    do {
        digits[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[--at] = '-';
    write_bytes(digits + at, (unsigned long)(sizeof digits - at));
}

/* The entry point lld-link is given (/entry), in place of the C runtime's. */
void qor_msvc_host_start(void) {
    int status = 1;
    write_text("library ");
    write_text(QOR_GetVersion());
    write_text("\n");
    if (QOR_InitIpConnection(L"127.0.0.1", L"demo-key") == 0) {
        if (QOR_SendDataByIp(L"{\"amount\":1250,\"reference\":\"msvc-abi\"}", 30000) == 0) {
            const wchar_t* reply = QOR_WaitForResponse();
            if (reply[0] != L'\0') {
                write_text("reply: ");
                write_units(reply);
            } else {
                write_text("no reply: error ");
                write_number(QOR_GetErrorCode());
                write_text(": ");
                write_units(QOR_GetErrorMessage());
            }
            write_text("\n");
            status = 0;
        }
        QOR_ReleaseIpConnection();
    }
    ExitProcess((unsigned int)status);
}
