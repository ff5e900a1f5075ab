#pragma once
// The wrapper around every export: nothing thrown inside reaches the host.
// A failure that no error code of the interface describes (memory, a thread
// that cannot be started) is recorded as -10003 with a message saying what
// happened. Inside a TransactionScope it ends the transaction in flight (its
// record, and the busy flag back to 0 so the next send is accepted);
// elsewhere it is the calling thread's own failure and touches nothing else.

#include <exception>
#include <new>
#include <utility>

#include "binding/qor_pos_sdk_binding.h"

namespace qor_pos_sdk_binding {

// Records -10003 with "Out of memory" or "Unexpected failure: <reason>"
// (reason may be null), as said above. Never throws.
void record_unexpected_failure(bool out_of_memory, const char* reason) noexcept;

// Records the exception being handled; call only inside a catch block.
inline void record_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        record_unexpected_failure(true, nullptr);
    } catch (const std::exception& e) {
        record_unexpected_failure(false, e.what());
    } catch (...) {
        record_unexpected_failure(false, nullptr);
    }
}

// Runs body and returns its result; on an escaping exception records it and
// returns on_failure.
template <typename Result, typename Body>
Result guard_export(Result on_failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        record_current_exception();
    }
    return on_failure;
}

// Runs body as part of the transaction in flight. A failure escaping it is
// recorded while the thread still drives that transaction, so it ends the
// transaction rather than becoming the thread's own error and leaving the
// request in flight. Returns false after such a failure.
template <typename Body>
bool drive_transaction(Body&& body) noexcept {
    TransactionScope transaction;
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        record_current_exception();
    }
    return false;
}

// The same for exports without a result.
template <typename Body>
void guard_void_export(Body&& body) noexcept {
    guard_export(0, [&body] {
        std::forward<Body>(body)();
        return 0;
    });
}

}  // namespace qor_pos_sdk_binding
