/*
 * libQOR_POS_SDK_CORE: card transactions on a payment terminal reached over a
 * USB-to-serial adapter or over TCP/IP.
 *
 * Every text is a NUL-terminated wide string (wchar_t: 32-bit units on Unix,
 * UTF-16 units on Windows). Only the units U+0000 to U+00FF can be sent: keys,
 * addresses and requests holding a higher unit (on Windows a surrogate too)
 * are refused with -10001.
 *
 * Results: 0 on success, -1 on failure; the failure's code and message are then
 * read with QOR_GetErrorCode and QOR_GetErrorMessage on the same thread: a
 * failed call is recorded for the calling thread only. Connector failures found
 * while sending or waiting (codes 1 to 9) are the transaction's outcome, which
 * every thread reads, while the export that started the work still returns 0.
 * A failure outside the listed codes (memory exhausted, a thread that cannot be
 * started) is reported as -10003 with a message saying what happened; no
 * exception ever reaches the host.
 *
 * Returned strings are owned by the library and never NULL: the host frees
 * nothing. A returned pointer stays valid at least until the same thread calls
 * the same export again.
 *
 * Every export may be called from any thread; one transaction runs at a time.
 *
 * This header is the contract: each export's comment says what it does, its
 * codes, and the version that added it ("Since"). docs/api-reference.md gives
 * the order of each export's checks and the tables of codes and messages.
 */
#ifndef QOR_POS_SDK_H
#define QOR_POS_SDK_H

#include <wchar.h>

/* QOR_POS_SDK_VERSION_MAJOR, _MINOR, _PATCH and _STRING: the version this
 * header belongs to. Since 1.1.0. */
#include "qor_pos_sdk_version.h"

/* The library's build defines QOR_BUILDING_DLL; on Windows its users import. */
#if defined(_WIN32)
#if defined(QOR_BUILDING_DLL)
#define QOR_API __declspec(dllexport)
#else
#define QOR_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QOR_API __attribute__((visibility("default")))
#else
#define QOR_API
#endif

/*
 * Every export uses the C calling convention (cdecl) on every architecture.
 * Only 32-bit Windows has others: there the caller pushes the arguments and
 * removes them again, and must declare cdecl too (.NET: CallingConvention.Cdecl;
 * Delphi: cdecl; VB6, which calls stdcall only, needs a wrapper). 64-bit
 * Windows and Unix have a single C convention, which this names.
 * QOR_CALL since 1.1.0; the exports were cdecl before too.
 */
#if defined(_WIN32)
#define QOR_CALL __cdecl
#else
#define QOR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Connector codes: failures found while sending or waiting (see above).
 * The codes since 1.0.0, these names for them since 1.1.0. */
#define QOR_OPEN_SERIAL_PORT_ERROR 1   /* USB: the adapter's port cannot be opened */
#define QOR_READ_SERIAL_PORT_ERROR 2   /* USB: reading the reply failed */
#define QOR_WRITE_SERIAL_PORT_ERROR 3  /* USB: the request could not be written */
#define QOR_OPEN_SOCKET_ERROR 4        /* IP: a socket cannot be created, connected, bound, listened or accepted on */
#define QOR_WRITE_SOCKET_ERROR 5       /* IP: the request could not be sent */
#define QOR_READ_SOCKET_ERROR 6        /* IP: reading the reply failed */
#define QOR_INVALID_IP_ADDRESS_ERROR 7 /* IP: the terminal's address is neither IPv4 nor full-form IPv6 */
#define QOR_INVALID_HASH 8             /* both: the reply's signature does not match the key */
#define QOR_NO_DEVICE_FOUND 9          /* USB: no supported adapter is connected */

/* Error codes of the C interface. Since 1.0.0, except -10005: since 1.1.0. */
#define QOR_INVALID_VALUE_ERROR (-10001)
#define QOR_LOG_DIRECTORY_ERROR (-10002)
#define QOR_ALLOCATION_ERROR (-10003)
#define QOR_NULL_CONNECTOR_ERROR (-10004)
#define QOR_TRANSACTION_IN_FLIGHT_ERROR (-10005) /* a send while a transaction is in flight or ending */

/*
 * The library's version, "MAJOR.MINOR.PATCH" (QOR_POS_SDK_VERSION_STRING of the
 * build that made it), so a host can tell which build it has loaded; compare it
 * with the header's QOR_POS_SDK_VERSION_STRING. Never NULL; owned by the library.
 * Since 1.1.0.
 */
QOR_API const char* QOR_CALL QOR_GetVersion(void);

/*
 * Code of the newer of two records: the calling thread's own last failed call,
 * and the transaction's last recorded outcome (a reply or time-out as 0, codes
 * 1 to 9, a cancel's clearing, a -10003 failure that ended the transaction).
 * So another thread's failing call never changes what the waiting thread reads.
 * 0 when there is none. Reading does not clear it. The thread's own record is
 * cleared by that thread's Init, Release, accepted send or cancel.
 * Since 1.0.0.
 */
QOR_API int QOR_CALL QOR_GetErrorCode(void);

/* Message of the same record, or the empty text. Never NULL; owned by the
 * library. Since 1.0.0. */
QOR_API const wchar_t* QOR_CALL QOR_GetErrorMessage(void);

/*
 * Creates the USB connector with the shared key, replacing an earlier one.
 * Clears the stored state, including the log directory (set it afterwards).
 * The adapter is looked for only when a request is sent. An IP request still
 * in flight stays in flight, with its outcome: a USB send before that
 * request's wait (or a cancel) has ended it gets -10005. QOR_InitIpConnection
 * likewise leaves a USB request in flight.
 * Returns 0, or -1 (-10001 bad key, -10003 no connector could be made).
 * Since 1.0.0.
 */
QOR_API int QOR_CALL QOR_InitUsbConnection(const wchar_t* key);

/*
 * Releases the USB connector (if any) and clears the stored state. A wait
 * running on another thread is cancelled and has ended before the connector
 * goes; a USB send still draining is abandoned, one writing is waited for (at
 * most 10 s); an IP send is never waited for. QOR_InitUsbConnection does the
 * same with the connector it replaces.
 * Since 1.0.0.
 */
QOR_API void QOR_CALL QOR_ReleaseUsbConnection(void);

/*
 * Signs the request with the key and writes it to the terminal's USB adapter.
 * timeout_ms (1 or more) bounds the wait for the reply's first byte; it starts
 * counting in QOR_WaitForResponse, and the wait lasts at least that long.
 * The arguments are checked first. While a request of either kind is in
 * flight the call returns -1 with -10005 and sends nothing; while the last
 * transaction is still ending it waits for it (at most 5 s) and then sends.
 * Returns 0, or -1 (-10001 bad request or time-out, -10005 a transaction in
 * flight or the last one not ended, -10004 no USB connector), recorded for
 * the calling thread only.
 * Since 1.0.0; -10005 since 1.1.0.
 */
QOR_API int QOR_CALL QOR_SendDataByUsb(const wchar_t* request, int timeout_ms);

/*
 * Blocks until the reply of the request in flight has arrived, the time-out
 * has passed, or the wait was cancelled; it reads from the connector the
 * request was sent on. Called while another thread's send is still under way,
 * it waits for that request (the time-out counts from its writing). Returns
 * the verified reply, or the empty text (then see QOR_GetErrorCode: 0 after a
 * time-out or a cancel, 8 for a reply that is neither signed nor a status
 * reply, fails its check, or exceeds 1 MiB, another of the codes 1 to 9 for
 * a failure while sending or reading). A reply ends at the latest 30 s
 * after its first byte. Never NULL; owned by the library.
 * Since 1.0.0.
 */
QOR_API const wchar_t* QOR_CALL QOR_WaitForResponse(void);

/*
 * Ends the transaction in flight when called: a send still connecting or
 * draining is stopped before it writes, a wait that has taken no data returns
 * the empty text, and a reply whose data the wait has taken ends as it would
 * have and stands (the reply or error 8; one still arriving 1.4 s after the
 * cancel that does not pass the check yet is cut, neither reply nor error,
 * so a cancel is done within about 1.4 s over IP, 1.7 s over USB). A reply
 * taken and checked stands whatever moment the cancel comes at, also one
 * that arrived just before it. Returns once that request's send, its waits and its job
 * have ended, at most 15 s after the call; then clears the outcome unless
 * the reply stands or a later request was handed over meanwhile (and clears
 * nothing if the 15 s passed first); it never stops a later request. Acts on
 * the connector of the request in flight, else on the active one (USB if
 * present, else IP).
 * Always 0.
 * Since 1.0.0.
 */
QOR_API int QOR_CALL QOR_CancelWaitingPosTerminal(void);

/*
 * Replaces the key of the active connector: the USB one if it exists, else the
 * IP one. While both exist and an IP request is in flight, the IP connector
 * takes the key too, so that the reply it waits for is checked with it; with
 * nothing of its own in flight the IP connector keeps its key (its terminal
 * may have another; a new QOR_InitIpConnection gives it a new one).
 * Returns 0, or -1 (-10001 bad key, -10004 no connector).
 * Since 1.0.0; the IP connector in flight since 1.1.0.
 */
QOR_API int QOR_CALL QOR_UpdateKey(const wchar_t* key);

/*
 * Creates the IP connector for the terminal's address (IPv4, or IPv6 written as
 * eight groups) and the shared key, replacing an earlier one. Clears the stored
 * state, including the log directory. The address is checked when sending.
 * A USB request still in flight stays in flight (see QOR_InitUsbConnection).
 * Returns 0, or -1 (-10001 bad address or key, -10003 no connector could be made).
 * Since 1.0.0.
 */
QOR_API int QOR_CALL QOR_InitIpConnection(const wchar_t* address, const wchar_t* key);

/*
 * Releases the IP connector (if any) and clears the stored state; as for USB
 * (an IP send still connecting is abandoned, one writing waited for).
 * Since 1.0.0.
 */
QOR_API void QOR_CALL QOR_ReleaseIpConnection(void);

/*
 * Changes the terminal's address for later sends, at once: a send under way
 * keeps its own. Returns 0, or -1 (-10001 bad address, -10004 no IP connector).
 * Since 1.0.0.
 */
QOR_API int QOR_CALL QOR_UpdateIpAddress(const wchar_t* address);

/*
 * Signs the request and sends it to the terminal's TCP port 9002; the reply is
 * awaited on port 9005 by QOR_WaitForResponse. Same rules as QOR_SendDataByUsb.
 * The listener on port 9005 opens before the request is written: when another
 * program holds that port the outcome is code 4 and the request is not sent at
 * all (the terminal never sees it).
 * Connections already queued on port 9005 when the request is about to be
 * written are no reply to it: they are read and logged, never delivered as
 * its reply; a verified signed one is kept for QOR_TakeLateReply.
 * Returns 0, or -1 (-10001 bad request or time-out, -10005 a transaction in
 * flight or the last one not ended, -10004 no IP connector).
 * Since 1.0.0; -10005 since 1.1.0.
 */
QOR_API int QOR_CALL QOR_SendDataByIp(const wchar_t* request, int timeout_ms);

/*
 * What became of the last request (QOR_GetLastOutcome). Since 1.1.0.
 *   QOR_OUTCOME_NONE       no request yet
 *   QOR_OUTCOME_REPLIED    its reply was delivered
 *   QOR_OUTCOME_NOT_SENT   refused, or failed or cancelled before its first
 *                          byte: the terminal cannot have it
 *   QOR_OUTCOME_UNKNOWN    written, then a time-out, a cancel, a cut or a
 *                          failure while reading: the terminal may have acted
 *   QOR_OUTCOME_REJECTED   a reply came and failed its check (error 8)
 *   QOR_OUTCOME_IN_FLIGHT  still running
 */
#define QOR_OUTCOME_NONE 0
#define QOR_OUTCOME_REPLIED 1
#define QOR_OUTCOME_NOT_SENT 2
#define QOR_OUTCOME_UNKNOWN 3
#define QOR_OUTCOME_REJECTED 4
#define QOR_OUTCOME_IN_FLIGHT 5

/*
 * Names a text that the reply to the next send (of either kind) must contain:
 * the till's own reference for the sale, which the terminal echoes. That send
 * takes it over; a send without one takes any verified reply, as before.
 * While it is named, a verified reply without it is a late answer of another
 * sale: it is logged, kept for QOR_TakeLateReply, and the wait goes on for
 * the sale's own reply, an error or the time-out. Status replies and replies
 * that fail their check end the wait as always. A refused send leaves it
 * named for the next one.
 * Returns 0, or -1 (-10001 NULL, empty or with a unit above U+00FF).
 * Since 1.1.0.
 */
QOR_API int QOR_CALL QOR_SetReplyReference(const wchar_t* reference);

/*
 * The oldest verified late answer not yet taken, or the empty text: an answer
 * that came before its request was written, or that lacked the reference
 * named for the request in flight, over IP or USB. Each is handed over once;
 * at most 16 are kept (when a 17th comes the oldest goes, and the log says
 * so). A till finds here the approval of a sale it recorded as timed out.
 * Never NULL; owned by the library, valid until the same thread calls it again.
 * Since 1.1.0.
 */
QOR_API const wchar_t* QOR_CALL QOR_TakeLateReply(void);

/*
 * What became of the last request, as one of the QOR_OUTCOME_ constants: 3
 * (unknown) means the terminal may have acted on it; look at the late answers
 * and the terminal's own record. A cancel before the request's first byte
 * gives 2, after it 3. Like the error getters it gives the newer of two
 * records: a send this thread had refused (2), and the transaction's; a send
 * refused while another request is in flight leaves that request's outcome
 * to the other threads. Reading changes nothing. -1 only when the library
 * cannot answer at all (it records -10003 then).
 * Since 1.1.0.
 */
QOR_API int QOR_CALL QOR_GetLastOutcome(void);

/*
 * Writes every line any connector logs into hourly files
 * "QOR-POS-LOG-YYYY-MM-DD-HHH.txt" (mode 0640) in the directory, creating it
 * (with its missing parents, mode 0750; both less the umask) if missing, also
 * again before a line when it was removed. A line that cannot be written is
 * dropped; logging never records an error.
 * The name is used in its UTF-8 form; a name holding a unit that is no Unicode
 * character (a surrogate, or above U+10FFFF) is refused.
 * Call it after the Init call: every Init and Release call switches logging off.
 * Returns 0, or -1 (-10002 "Invalid log directory path": unusable directory,
 * also one that exists but cannot be written into (since 1.1.0); -10004 no
 * connector: the directory is still created and kept).
 * Since 1.0.0.
 */
QOR_API int QOR_CALL QOR_SetLogDirectoryPath(const wchar_t* directory);

/* Stops writing log files; files already written stay. Always 0. Since 1.0.0. */
QOR_API int QOR_CALL QOR_RemoveLogDirectoryPath(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_POS_SDK_H */
