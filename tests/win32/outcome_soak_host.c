/*
 * A till's view of many sales under Wine, for the outcome soak: the host
 * names each sale's reference, sends it over IP, may cancel its wait from a
 * second thread, and prints what it got, so that outcome_peer.py can hold it
 * against what the recording terminal did.
 *
 *   outcome_soak_host.exe --mode mixed|cancel-race --sales N --seed S
 *                         --key K --log-directory DIR
 *
 * Each request is {"ref":"<ref>","plan":"<plan>"}; the plan tells the
 * terminal stand-in how to answer (outcome_peer.py):
 *   in_time      a signed reply after a short pause
 *   race         a signed reply at once; the host cancels at about that moment
 *   late_retry   silent past the time-out, then the reply, its connect-back
 *                retried until a listener takes it (the next sale's)
 *   silent       no answer
 *   cancel       a signed reply after 100 ms; the host cancels at a random moment
 * "cancel-race" sends only "race" sales.
 *
 * Prints one line per sale, "sale <ref> <plan> <outcome> <reply>", and one
 * line "late <text>" per late answer taken after it. Exits 0 when every call
 * that starts a sale returned 0, else 1; 2 for a bad command line.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "qor_pos_sdk.h"

#define TIMEOUT_MS 700

/* The library carries texts one unit per byte. */
static void widen(const char* text, wchar_t* wide, size_t size) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i) wide[i] = (wchar_t)(unsigned char)text[i];
    wide[i] = L'\0';
}

static void print_wide(const wchar_t* text) {
    for (; *text != L'\0'; ++text) putchar((int)(*text & 0xFF));
}

/* A small generator of its own, so that a seed gives the same run anywhere. */
static unsigned long next_random(unsigned long* state) {
    *state = *state * 1103515245UL + 12345UL;
    return (*state >> 16) & 0x7FFF;
}

static DWORD WINAPI cancel_after(LPVOID delay) {
    Sleep((DWORD)(UINT_PTR)delay);
    QOR_CancelWaitingPosTerminal();
    return 0;
}

static const char* mixed_plan(unsigned long* state) {
    static const char* const plans[] = {"in_time",    "in_time", "in_time", "race",   "late_retry",
                                        "late_retry", "silent",  "cancel",  "cancel", "in_time"};
    return plans[next_random(state) % (sizeof plans / sizeof plans[0])];
}

int main(int argc, char** argv) {
    const char* mode = NULL;
    const char* key = NULL;
    const char* log_directory = NULL;
    long sales = 0;
    unsigned long state = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mode") == 0)
            mode = argv[i + 1];
        else if (strcmp(argv[i], "--sales") == 0)
            sales = atol(argv[i + 1]);
        else if (strcmp(argv[i], "--seed") == 0)
            state = strtoul(argv[i + 1], NULL, 10);
        else if (strcmp(argv[i], "--key") == 0)
            key = argv[i + 1];
        else if (strcmp(argv[i], "--log-directory") == 0)
            log_directory = argv[i + 1];
    }
    if (mode == NULL || key == NULL || log_directory == NULL || sales <= 0 ||
        (strcmp(mode, "mixed") != 0 && strcmp(mode, "cancel-race") != 0)) {
        fprintf(stderr, "usage: %s --mode mixed|cancel-race --sales N --seed S --key K --log-directory DIR\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    wchar_t wide_key[256], wide_directory[1024];
    widen(key, wide_key, 256);
    widen(log_directory, wide_directory, 1024);
    if (QOR_InitIpConnection(L"127.0.0.1", wide_key) != 0 || QOR_SetLogDirectoryPath(wide_directory) != 0) {
        fprintf(stderr, "set-up failed: error %d\n", QOR_GetErrorCode());
        return 1;
    }
    // Tells a host that ends early after its set-up from one that never ran.
    printf("set up: %ld sales\n", sales);

    int status = 0;
    for (long sale = 1; sale <= sales; ++sale) {
        const char* plan = strcmp(mode, "cancel-race") == 0 ? "race" : mixed_plan(&state);
        char ref[32], request[128];
        snprintf(ref, sizeof ref, "S%ld", sale);
        snprintf(request, sizeof request, "{\"ref\":\"%s\",\"plan\":\"%s\"}", ref, plan);
        wchar_t wide_ref[32], wide_request[128];
        widen(ref, wide_ref, 32);
        widen(request, wide_request, 128);

        if (QOR_SetReplyReference(wide_ref) != 0 || QOR_SendDataByIp(wide_request, TIMEOUT_MS) != 0) {
            printf("sale %s %s send-failed error %d\n", ref, plan, QOR_GetErrorCode());
            status = 1;
            continue;
        }
        HANDLE canceller = NULL;
        if (strcmp(plan, "race") == 0) {
            canceller = CreateThread(NULL, 0, cancel_after, (LPVOID)(UINT_PTR)(next_random(&state) % 4), 0, NULL);
        } else if (strcmp(plan, "cancel") == 0) {
            canceller = CreateThread(NULL, 0, cancel_after, (LPVOID)(UINT_PTR)(next_random(&state) % 200), 0, NULL);
        }
        const wchar_t* reply = QOR_WaitForResponse();
        int outcome = QOR_GetLastOutcome();
        if (canceller != NULL) {
            WaitForSingleObject(canceller, INFINITE);
            CloseHandle(canceller);
        }
        printf("sale %s %s %d ", ref, plan, outcome);
        print_wide(reply);
        putchar('\n');
        for (const wchar_t* late = QOR_TakeLateReply(); *late != L'\0'; late = QOR_TakeLateReply()) {
            fputs("late ", stdout);
            print_wide(late);
            putchar('\n');
        }
    }
    for (const wchar_t* late = QOR_TakeLateReply(); *late != L'\0'; late = QOR_TakeLateReply()) {
        fputs("late ", stdout);
        print_wide(late);
        putchar('\n');
    }
    QOR_RemoveLogDirectoryPath();
    QOR_ReleaseIpConnection();
    return status;
}
