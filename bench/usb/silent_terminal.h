#pragma once
// The terminal's side of the pseudo-terminal when it never answers: it only
// takes the request off the line (the library's closing flush waits until
// the line's output has been read).

#include <chrono>
#include <cstddef>

namespace qor_bench {

// Reads from the master until `bytes` have come; false when they do not
// within the bound.
bool take_request(int master, std::size_t bytes, std::chrono::milliseconds bound);

}  // namespace qor_bench
