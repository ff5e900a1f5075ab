/*
 * Runs one transaction on a payment terminal over TCP/IP and prints its reply.
 *
 *   qor_ip_transaction [address [key [request [timeout_ms]]]]
 *
 * Defaults: 127.0.0.1, the key "demo-key" (the simulator's default), a small
 * sale request, 30000 ms.
 * The terminal (or the terminal simulator) listens on TCP port 9002 of the
 * address and answers on port 9005 of this machine.
 *
 * Exit status: 0 reply printed on standard output; 1 the library reported an
 * error (code and message on standard error); 2 bad usage; 3 no reply within
 * the time-out.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <qor_pos_sdk.h>

/* The library carries texts byte for byte (one unit per byte), so the
 * program's arguments are widened one byte to one unit, and the reply's units
 * are written back as the same bytes. */
static wchar_t* widen(const char* text) {
    size_t n = strlen(text);
    wchar_t* wide = malloc((n + 1) * sizeof(wchar_t));
    if (wide == NULL) {
        fputs("out of memory\n", stderr);
        exit(1);
    }
    for (size_t i = 0; i < n; ++i) wide[i] = (wchar_t)(unsigned char)text[i];
    wide[n] = L'\0';
    return wide;
}

static void print_wide(FILE* out, const wchar_t* text) {
    for (; *text != L'\0'; ++text) fputc((int)(*text & 0xFF), out);
}

static int report_error(const char* what) {
    fprintf(stderr, "%s failed: error %d: ", what, QOR_GetErrorCode());
    print_wide(stderr, QOR_GetErrorMessage());
    fputc('\n', stderr);
    return 1;
}

int main(int argc, char** argv) {
    if (argc > 5 || (argc > 1 && strcmp(argv[1], "--help") == 0)) {
        fprintf(stderr, "usage: %s [address [key [request [timeout_ms]]]]\n", argv[0]);
        return 2;
    }
    wchar_t* address = widen(argc > 1 ? argv[1] : "127.0.0.1");
    wchar_t* key = widen(argc > 2 ? argv[2] : "demo-key");
    wchar_t* request = widen(argc > 3 ? argv[3] : "{\"type\":\"sale\",\"amount\":1250,\"currency\":\"EUR\"}");
    int timeout_ms = argc > 4 ? atoi(argv[4]) : 30000;

    int status = 0;
    if (QOR_InitIpConnection(address, key) != 0) {
        status = report_error("QOR_InitIpConnection");
    } else if (QOR_SendDataByIp(request, timeout_ms) != 0) {
        status = report_error("QOR_SendDataByIp");
    } else {
        /* Blocks until the reply, an error or the time-out. */
        const wchar_t* reply = QOR_WaitForResponse();
        if (reply[0] != L'\0') {
            print_wide(stdout, reply);
            fputc('\n', stdout);
        } else if (QOR_GetErrorCode() != 0) {
            /* Errors found while sending (terminal unreachable...) or reading. */
            status = report_error("transaction");
        } else {
            fprintf(stderr, "no reply within %d ms\n", timeout_ms);
            status = 3;
        }
    }
    QOR_ReleaseIpConnection();

    free(request);
    free(key);
    free(address);
    return status;
}
