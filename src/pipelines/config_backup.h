#pragma once

// Hand edits of config.toml that a rewrite would drop: both pipelines keep a
// copy before they write the file.

#include <filesystem>
#include <string>

#include "toolchain/callbacks.h"

namespace brackenmoore {

// Before `config_path` is rewritten: when it holds anything the rewrite
// would lose (comments, unknown keys or sections, values that are not
// valid), keeps the old file as config.toml.bak (one copy, replaced each
// time) and tells `log` what is dropped or reset and where the copy is.
// False, with `error`, only when the copy cannot be made.
bool KeepConfigCopyIfEdited(const std::filesystem::path& config_path, const LogCallback& log,
                            std::string& error);

}  // namespace brackenmoore
