/*
 * Reads a DLL's version resource back through the Win32 API, as Explorer's
 * file properties and installers do, and prints one "Name: value" line per
 * field:
 *
 *   version_resource.exe PATH
 *
 * "Fixed: A.B.C.D" is the binary FILEVERSION, then the strings FileVersion,
 * ProductName, ProductVersion, CompanyName, LegalCopyright, OriginalFilename
 * and FileDescription of the resource's first translation. Exits 1 when the
 * file has no version resource or a field is missing. The DLL is read as
 * data, so a 32-bit DLL can be read from a 64-bit process.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

/* Prints a wide text as UTF-8 (the values are ASCII here). */
static void print_utf8(const wchar_t* text) {
    char buffer[512];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL) > 0) fputs(buffer, stdout);
}

int wmain(int argc, wchar_t** argv) {
    static const wchar_t* const names[] = {L"FileVersion",    L"ProductName",      L"ProductVersion", L"CompanyName",
                                           L"LegalCopyright", L"OriginalFilename", L"FileDescription"};
    if (argc != 2) {
        fprintf(stderr, "usage: version_resource.exe PATH\n");
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0) {
        fprintf(stderr, "GetFileVersionInfoSizeW: 0 (error %lu)\n", GetLastError());
        return 1;
    }
    void* data = malloc(size);
    if (data == NULL || !GetFileVersionInfoW(argv[1], 0, size, data)) {
        fprintf(stderr, "GetFileVersionInfoW failed (error %lu)\n", GetLastError());
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (!VerQueryValueW(data, L"\\", (void**)&fixed, &length) || length < sizeof *fixed) {
        fprintf(stderr, "no fixed file information\n");
        return 1;
    }
    printf("Fixed: %u.%u.%u.%u\n", (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
           (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS));

    struct translation {
        WORD language;
        WORD code_page;
    }* translations = NULL;
    if (!VerQueryValueW(data, L"\\VarFileInfo\\Translation", (void**)&translations, &length) ||
        length < sizeof *translations) {
        fprintf(stderr, "no translation listed\n");
        return 1;
    }
    int status = 0;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        wchar_t query[128];
        wchar_t* value = NULL;
        swprintf(query, sizeof query / sizeof query[0], L"\\StringFileInfo\\%04x%04x\\%ls", translations->language,
                 translations->code_page, names[i]);
        if (!VerQueryValueW(data, query, (void**)&value, &length) || length == 0) {
            print_utf8(names[i]);
            printf(": (missing)\n");
            status = 1;
            continue;
        }
        print_utf8(names[i]);
        fputs(": ", stdout);
        print_utf8(value);
        putchar('\n');
    }
    free(data);
    return status;
}
