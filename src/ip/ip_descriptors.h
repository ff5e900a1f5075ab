#pragma once
// How the owners of the module descriptors close them at their own endings.

#include "ip/socket_io.h"

namespace qor_pos_ip {

// The reading thread at the end of its wait: accepted_fd and server_fd, then
// client_fd unless a send still uses it.
void close_wait_descriptors();

// The sending half at the end of a failed send: accepted_fd and server_fd
// unless a wait still uses them, then its own client_fd.
void close_send_descriptors();

// The sending half after a successful send: client_fd only.
void close_client_descriptor();

// The reading thread, done with a reply it cut: accepted_fd only, so the
// peer stops sending before the outcome is reported.
void close_accepted_descriptor();

// accepted_fd and server_fd. Needs job_mutex.
void close_listener_locked();

// A listener that the last send opened and no wait has taken: closed by the
// next send, before it opens its own. Left alone while a wait or another
// send uses it.
void close_pending_listener();

// Stores the send's new listener (or none) as server_fd; one still stored
// there is closed rather than lost.
void replace_listener(SocketHandle listening);

}  // namespace qor_pos_ip
