// Where the program's own files are: the directory of the running executable.
#pragma once

#include <filesystem>

namespace hintwell {

// The directory that holds the running executable, symbolic links resolved;
// the current directory when the system cannot tell.
std::filesystem::path program_dir();

}  // namespace hintwell
