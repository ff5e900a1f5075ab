#include "transaction.h"

#include <unistd.h>

#include <cstdio>

#include "cancel_watcher.h"
#include "exit_status.h"
#include "failure_report.h"
#include "log_capture.h"
#include "serial_ports.h"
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

}  // namespace

int run_transaction(const QorApi& api, const HostOptions& options, const std::string& request) {
    const bool ip = options.command == Command::Ip;
    const std::wstring key = widen_bytes(options.key);
    const std::wstring address = widen_bytes(options.address);
    const std::wstring wide_request = widen_bytes(request);

    // The library logs a failure's cause (the device's or the system's
    // reason) but keeps only its fixed message: without --log-dir its log
    // goes to a private directory for this run, read back on a failure.
    LogCapture log(options.log_dir);
    FailureContext context;
    context.ip = ip;
    context.address = options.address;
    context.timeout_ms = options.timeout_ms;
    auto report = [&](const std::string& what, const LastError& error) {
        context.causes = cause_lines(log.texts());
        if (!ip && error.code >= 1 && error.code <= 3) context.device = first_supported_port();
        report_failure(what, error.code, error.message, context);
        return status_of(error);
    };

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
    if (!log.directory().empty()) {
        log.mark();
        const std::wstring directory = widen_bytes(log.directory());
        if (api.SetLogDirectoryPath(directory.c_str()) != 0 && !log.is_temporary()) {
            const LastError error = last_error(api);
            watcher.finish();
            release();
            return report("the log directory \"" + options.log_dir + "\" was refused", error);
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
    if (!ip) context.device = first_supported_port();
    report_timeout(context);
    return EXIT_TIMEOUT;
}

}  // namespace qor_host
