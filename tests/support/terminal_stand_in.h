#pragma once
// Plays the payment terminal on the far side of a pseudo-terminal: the
// library opens the slave side as its serial port, the stand-in holds the
// master side. A test writes the terminal's behaviour as a script that runs
// on the stand-in's own thread: wait for the request, check its signature,
// answer in one piece or in chunks, late, never, or hang up. The one USB
// terminal double: the USB, reliability and host tests and the USB benches
// all play the terminal with it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signing.h"

namespace qor_test {

class TerminalStandIn {
public:
    // Opens a new pseudo-terminal through the current /dev/ptmx.
    TerminalStandIn();
    // Joins the script, then closes both sides.
    ~TerminalStandIn();
    TerminalStandIn(const TerminalStandIn&) = delete;
    TerminalStandIn& operator=(const TerminalStandIn&) = delete;

    // Path of the slave side (what /dev/ttyUSB0 should lead to).
    const std::string& slave_path() const { return slave_name; }
    // The stand-in's own descriptor of the slave side: it keeps the line up
    // while the library opens and closes its port, and shows the line settings.
    int slave_descriptor() const { return slave_fd; }

    // Writes bytes towards the library.
    void send(const std::string& bytes);
    // Writes the chunks one after another with `gap` between them.
    void send_in_chunks(const std::vector<std::string>& chunks, std::chrono::milliseconds gap);
    // What the library writes, from the first byte until the line has been
    // quiet for `quiet`; empty when nothing comes within `limit`. Every
    // non-empty result is also kept in received().
    std::string receive(std::chrono::milliseconds limit,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(150));
    // Reads and drops `bytes` bytes of what the library writes, keeping
    // nothing (no allocation); false when they do not come within `limit`.
    bool take(std::size_t bytes, std::chrono::milliseconds limit);
    // Unplugs the adapter: closes the master side.
    void unplug();

    // Bytes the stand-in has written that the library has not taken off the
    // line yet, and bytes the library has written that the stand-in has not
    // read yet.
    std::size_t waiting_for_library() const;
    std::size_t waiting_for_terminal() const;

    // Runs the script on the stand-in's thread; join() waits for it.
    void play(std::function<void(TerminalStandIn&)> script);
    void join();

    // Everything receive() has returned so far, in order.
    std::vector<std::string> received() const;

    // The request inside a signed frame when the signature matches the key.
    static std::optional<std::string> verified_request(const std::string& frame, const std::string& key);

private:
    int master_fd = -1;
    int slave_fd = -1;
    std::string slave_name;
    std::thread script_thread;
    mutable std::mutex received_mutex;
    std::vector<std::string> received_frames;
};

}  // namespace qor_test

// The USB tests' name for it.
namespace usb_test {
using qor_test::TerminalStandIn;
}  // namespace usb_test
