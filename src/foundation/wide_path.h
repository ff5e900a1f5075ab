#pragma once
// A directory name the host gives as a wide string, as a file system path.

#include <filesystem>

namespace qor_pos_sdk_util {

// False, leaving out empty, when the text is no valid name: on Unix (32-bit
// units) a surrogate or a unit above U+10FFFF, on Windows (UTF-16) an
// unpaired surrogate. The source must not be null.
bool path_from_wide(const wchar_t* text, std::filesystem::path& out);

}  // namespace qor_pos_sdk_util
