#include "transaction.h"

#include <unistd.h>

#include <cstdio>

#include "cancel_watcher.h"
#include "exit_status.h"
#include "wide_text.h"

namespace qor_host {
namespace {

struct LastError {
    int code = 0;
    std::string message;
};

LastError last_error(const QorApi& api) { return {api.GetErrorCode(), narrow_units(api.GetErrorMessage())}; }

// Connector codes (1 to 9) are the transport's or the terminal's failures;
// the negative ones are the library refusing a call.
int status_of(const LastError& error) { return error.code > 0 ? EXIT_TERMINAL_ERROR : EXIT_REFUSED; }

int report(const char* what, const LastError& error) {
    std::fprintf(stderr, "qor_host: %s: error %d: %s\n", what, error.code, error.message.c_str());
    return status_of(error);
}

}  // namespace

int run_transaction(const QorApi& api, const HostOptions& options, const std::string& request) {
    const bool ip = options.command == Command::Ip;
    const std::wstring key = widen_bytes(options.key);
    const std::wstring address = widen_bytes(options.address);
    const std::wstring wide_request = widen_bytes(request);

    CancelWatcher watcher(api, isatty(STDERR_FILENO) == 1);
    auto release = [&] { ip ? api.ReleaseIpConnection() : api.ReleaseUsbConnection(); };

    const int init = ip ? api.InitIpConnection(address.c_str(), key.c_str()) : api.InitUsbConnection(key.c_str());
    if (init != 0) {
        const LastError error = last_error(api);
        watcher.finish();
        release();
        return report("the connector could not be made", error);
    }
    // After the Init call, which clears the log directory.
    if (!options.log_dir.empty()) {
        const std::wstring directory = widen_bytes(options.log_dir);
        if (api.SetLogDirectoryPath(directory.c_str()) != 0) {
            const LastError error = last_error(api);
            watcher.finish();
            release();
            return report("the log directory was refused", error);
        }
    }

    const int sent = ip ? api.SendDataByIp(wide_request.c_str(), options.timeout_ms)
                        : api.SendDataByUsb(wide_request.c_str(), options.timeout_ms);
    if (sent != 0) {
        const LastError error = last_error(api);
        watcher.finish();
        release();
        return report("the request was refused", error);
    }

    std::string reply;
    LastError error;
    if (watcher.cancelled_by() == 0) {
        watcher.start_countdown(options.timeout_ms);
        // Copied at once: a cancel racing with the end of the wait clears them.
        reply = narrow_units(api.WaitForResponse());
        error = last_error(api);
    }
    watcher.finish();
    const int signal_number = watcher.cancelled_by();
    release();

    if (!reply.empty()) {
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        std::fputc('\n', stdout);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_TERMINAL_ERROR;
    }
    if (signal_number != 0) {
        std::fprintf(stderr, "qor_host: cancelled\n");
        return EXIT_SIGNAL_BASE + signal_number;
    }
    if (error.code != 0) return report("the transaction failed", error);
    std::fprintf(stderr, "qor_host: no reply within %d ms\n", options.timeout_ms);
    return EXIT_TIMEOUT;
}

}  // namespace qor_host
