// What a till needs to reconcile its sales with the terminal: the reference
// that ties a reply to its sale, the late answers kept for the till, and what
// became of the last request.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "binding/export_guard.h"
#include "binding/qor_pos_sdk_binding.h"
#include "foundation/qor_pos_sdk_util.h"
#include "qor_pos_sdk.h"

namespace qor_pos_sdk_binding {

namespace {

// Late answers kept for the till, oldest first.
constexpr std::size_t LATE_REPLIES_KEPT = 16;
// A dropped answer's log line keeps this much of its text.
constexpr std::size_t DROPPED_TEXT_SHOWN = 4096;

class LateReplyQueue {
public:
    // Keeps the answer; when the queue is full the oldest goes, and the text
    // of that one is returned for the log. Nothing changes if the new one
    // cannot be stored.
    bool keep(std::string answer, std::string& dropped) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(std::move(answer));
        if (answers.size() <= LATE_REPLIES_KEPT) return false;
        dropped = std::move(answers.front());
        answers.pop_front();
        return true;
    }
    // Hands the oldest answer not yet taken to `take_over` and removes it
    // only once that has returned, so an answer is never lost to a failure
    // there; false when there is none.
    template <typename TakeOver>
    bool take(TakeOver&& take_over) {
        std::lock_guard<std::mutex> lock(mutex);
        if (answers.empty()) return false;
        std::forward<TakeOver>(take_over)(answers.front());
        answers.pop_front();
        return true;
    }

private:
    std::mutex mutex;  // guards answers
    std::deque<std::string> answers;
};

// Never destroyed: a connector's thread may still report at process exit.
LateReplyQueue& late_reply_queue() {
    static LateReplyQueue* const queue = new LateReplyQueue();
    return *queue;
}

// The late answer each host thread was last given: holding it keeps that
// pointer valid until the same thread asks again.
thread_local WideText t_last_late_reply;

std::string dropped_line(const std::string& answer) {
    std::string line = "Late reply dropped, " + std::to_string(LATE_REPLIES_KEPT) + " kept: ";
    if (answer.size() <= DROPPED_TEXT_SHOWN) return line + answer;
    return line + answer.substr(0, DROPPED_TEXT_SHOWN) + " ... (" + std::to_string(answer.size()) + " bytes)";
}

}  // namespace

}  // namespace qor_pos_sdk_binding

namespace qor {
namespace ip_callback {

void on_late_reply(std::string answer) {
    try {
        std::string dropped;
        if (qor_pos_sdk_binding::late_reply_queue().keep(std::move(answer), dropped)) {
            on_logging(qor_pos_sdk_binding::dropped_line(dropped));
        }
    } catch (...) {
        // No memory to keep it: the transport has logged the answer already.
    }
}

}  // namespace ip_callback
}  // namespace qor

using namespace qor_pos_sdk_binding;

int QOR_SetReplyReference(const wchar_t* reference) {
    return guard_export(-1, [reference] {
        if (reference == nullptr || reference[0] == L'\0' || !qor_pos_sdk_util::is_narrowable(reference)) {
            save_error_code(INVALID_VALUE_ERROR, "The reply reference must be a valid value");
            return -1;
        }
        std::string narrow = qor_pos_sdk_util::wchar_to_string(reference);
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        binding_state().g_reply_reference.swap(narrow);
        return 0;
    });
}

const wchar_t* QOR_TakeLateReply(void) {
    return guard_export(empty_wide_text(), []() -> const wchar_t* {
        WideText text;
        late_reply_queue().take([&text](const std::string& answer) { text = widen(answer); });
        // The text this thread was given before is released here.
        t_last_late_reply = std::move(text);
        return t_last_late_reply ? t_last_late_reply.get() : empty_wide_text();
    });
}

int QOR_GetLastOutcome(void) {
    return guard_export(-1, [] {
        std::lock_guard<std::mutex> lock(binding_state_mutex());
        return last_outcome_locked(binding_state());
    });
}
