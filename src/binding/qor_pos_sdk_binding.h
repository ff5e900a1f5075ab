#pragma once
// The process-wide state behind the C interface, the helpers that fill and
// clear it, the callbacks the connectors report into and the log sink.
//
// Locking: every item of BindingState is read and written under
// binding_state_mutex(). No code holds that lock while it calls into a
// connector (a connector may call back, on the same thread, into functions
// that take it). Exports that create, replace, release or drive a connector
// additionally hold connector_lifecycle_mutex() for their whole run, so they
// never overlap; callbacks, the wait, the cancel and the getters never take it.
// Every lock of the library and their order: docs/thread-safety.md.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/pos_connector_exception.h"
#include "qor_pos_sdk.h"
#include "ip/pos_ip_address_connector.h"
#include "usb/pos_usb_connector.h"

namespace qor_pos_sdk_binding {

// The binding's own error codes, as the public header names them (connector
// codes are 1 to 9).
constexpr int INVALID_VALUE_ERROR = QOR_INVALID_VALUE_ERROR;
constexpr int LOG_DIRECTORY_ERROR = QOR_LOG_DIRECTORY_ERROR;
constexpr int ALLOCATION_ERROR = QOR_ALLOCATION_ERROR;
constexpr int NULL_CONNECTOR_ERROR = QOR_NULL_CONNECTOR_ERROR;
constexpr int TRANSACTION_IN_FLIGHT_ERROR = QOR_TRANSACTION_IN_FLIGHT_ERROR;

// A stored text: immutable and shared, so that a pointer handed to the host
// stays valid while another thread replaces the stored item.
using WideText = std::shared_ptr<const wchar_t[]>;

enum class Transport { none, usb, ip };

// The request handed over last, as the binding knows it. Its connector's job
// owns the rest (whether its send and waits run, and its end), asked by
// `number`. Guarded by binding_state_mutex() with the rest of the state.
struct Transaction {
    Transport kind = Transport::none;  // none before the first request
    std::uint64_t number = 0;          // given by its connector's job
    bool written = false;              // the connector reported it written
    // What became of it (a QOR_OUTCOME_ value) and its record's sequence
    // number; a thread's refused sends have a record of their own.
    int outcome = QOR_OUTCOME_NONE;
    std::uint64_t outcome_sequence = 0;

    bool is(const Transaction& other) const { return kind == other.kind && number == other.number; }
    // Taken and checked: a reply delivered, or error 8. No cancel undoes it.
    bool replied() const { return outcome == QOR_OUTCOME_REPLIED || outcome == QOR_OUTCOME_REJECTED; }
};

// The errors a thread reads come from two records: the transaction's (here,
// written by the outcome of the request in flight and the events that clear
// it) and the thread's own (its last failed call, kept per thread). The
// getters give the newer of the two, by their sequence numbers. Every item
// is guarded by binding_state_mutex().
struct BindingState {
    WideText g_key;
    WideText g_ip_address;
    WideText g_log_file_dir;
    // The transaction's error record.
    std::int32_t g_error_code = 0;
    WideText g_error_msg;
    std::uint64_t g_error_sequence = 0;
    // The source of every record's sequence number.
    std::uint64_t g_record_sequence = 0;
    WideText g_response;
    // -1 from the hand-over of g_transaction to its connector until its
    // outcome is known; 0 otherwise. Invariant: -1 only while g_transaction's
    // outcome is QOR_OUTCOME_IN_FLIGHT.
    std::int32_t g_send_data_status = 0;
    std::shared_ptr<qor::PosUsbConnector> g_usb_connector;
    std::shared_ptr<qor::PosIpAddressConnector> g_ip_connector;
    Transaction g_transaction;
    // The reference named for the next send; empty when none is.
    std::string g_reply_reference;
};

// The one state of the process. It is never destroyed, so a worker thread
// still finishing at process exit never touches freed memory.
BindingState& binding_state();
std::mutex& binding_state_mutex();
std::mutex& connector_lifecycle_mutex();
// Used with binding_state_mutex(); never destroyed either.
std::condition_variable& binding_state_changed();

// The static empty text that stands in for a null text; never freed.
const wchar_t* empty_wide_text();

// A NUL-terminated copy of source, or null for a null source.
WideText copy_wchar(const wchar_t* source);
// The widened form of a narrow text (each byte to the unit of the same value).
WideText widen(const std::string& text);

// --- Helpers that take binding_state_mutex() themselves --------------------

// Records a failed call in the calling thread's own record: the code, then
// the widened message. Reply, busy flag and the transaction's record stay as
// they are, so other threads never read it.
void save_error_code(int code, const std::string& message);
// Stores a reply; the busy flag stays as it is.
void set_response(const std::string& response);
// 0 and the value stored; or -1 with -10001 recorded and the old value kept
// (null, empty, or holding a unit above U+00FF).
int set_key(const wchar_t* key);
int set_ip_address(const wchar_t* address);
// The transaction's error, reply and busy flag cleared, and the calling
// thread's own record with them.
void reset_response_states();
// Key, address and log directory cleared, then reset_response_states() for
// an Init or Release of connectors of `kind`; the response states stay when a
// request of the other kind is in flight.
void reset_all_states(Transport kind);

// --- Helpers for callers that already hold binding_state_mutex() -----------

void save_error_code_locked(BindingState& state, int code, const std::string& message);
// Records an outcome error of the request in flight in the transaction's
// record, which every thread reads.
void record_transaction_error_locked(BindingState& state, int code, WideText message);
void reset_response_states_locked(BindingState& state);
// Clears the calling thread's own error record.
void clear_own_error();
// The outcome of the request handed over last becomes `outcome`, as the
// transaction's newest outcome record.
void set_outcome_locked(BindingState& state, int outcome);
// A send this thread had refused: NOT_SENT in the thread's own record.
void record_refused_send_locked(BindingState& state);
// The newer of the thread's own outcome record and the transaction's.
int last_outcome_locked(const BindingState& state);
// The outcome of the request handed over last if it ends without a reply:
// UNKNOWN once it was written, NOT_SENT before.
int unreplied_outcome_locked(const BindingState& state);
// That request ends without a reply or an error: the busy flag goes to 0
// and an outcome still in flight becomes unreplied_outcome_locked().
void end_in_flight_locked(BindingState& state);
// The USB connector if there is one, else the IP connector, else null.
std::shared_ptr<qor::BasePosConnector> active_connector_locked(const BindingState& state);

// Marks the calling thread, for the scope's lifetime, as driving the
// transaction in flight (a send after its hand-over, a wait): an unexpected
// failure there ends that transaction instead of staying the thread's own.
class TransactionScope {
public:
    TransactionScope();
    ~TransactionScope();
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

private:
    bool previous;
};
bool driving_transaction();

// The stored connector of that kind, or null.
std::shared_ptr<qor::BasePosConnector> connector_of_locked(const BindingState& state, Transport kind);
// The kind of the connector whose request is in flight (busy flag -1), else
// of the active one (none when there is no connector).
Transport in_flight_or_active_transport_locked(const BindingState& state);
// That connector itself, or null.
std::shared_ptr<qor::BasePosConnector> in_flight_or_active_locked(const BindingState& state);

// Copies of every stored connector (USB first), taken under the state lock.
std::vector<std::shared_ptr<qor::BasePosConnector>> all_connectors();

// --- Connectors (callers hold connector_lifecycle_mutex()) -----------------

// The stored connector of that kind, or a new one made from the stored key
// (and address), initialised with the four callbacks and stored. Null when
// it could not be made.
std::shared_ptr<qor::PosUsbConnector> get_usb_connector();
std::shared_ptr<qor::PosIpAddressConnector> get_ip_connector();

// Clears the log directory and detaches the log sink from every connector.
void detach_logging();

// --- Log directory (log_sink.cpp) -------------------------------------------

// 0 when the directory exists or was created; otherwise -1 with -10002 and the
// reason recorded. The name is used in its UTF-8 form.
int ensure_directory_exist(const wchar_t* directory);
// Checks or creates the directory and stores it as the log directory.
int set_log_directory(const wchar_t* directory);
// The UTF-8 form of a wide text; false when a unit is no Unicode scalar value.
bool to_utf8_path(const wchar_t* text, std::string& out);

}  // namespace qor_pos_sdk_binding

namespace qor {

// The log sink handed to every connector: appends the line, time-stamped, to
// the current hour's file in the log directory. A line that cannot be
// written is dropped; the error state is never touched.
void on_logging(std::string text);

// The four callbacks every connector reports into.
namespace ip_callback {
void on_waiting_response();
void on_received_response(std::string response);
void on_operation_timeout();
void on_operation_error(qor::PosConnectorException error);
// A verified answer that is no reply of the request in flight: kept for the
// till (QOR_TakeLateReply), at most 16, the oldest dropped with a log line.
void on_late_reply(std::string answer);
}  // namespace ip_callback

}  // namespace qor
