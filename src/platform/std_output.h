#pragma once

// Lines for a launcher host that reads the headless modes' standard handles.

#include <string_view>

namespace brackenmoore {

enum class StdStream { kOutput, kError };

// One write call: the text's bytes and a single LF. Nothing happens when the
// handle is absent; write errors are ignored.
void WriteStdLine(StdStream stream, std::string_view text);

}  // namespace brackenmoore
