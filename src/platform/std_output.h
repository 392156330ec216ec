#pragma once

// Lines for a launcher host that reads the headless modes' standard handles.

#include <string_view>

namespace brackenmoore {

enum class StdStream { kOutput, kError };

// One write call: the text's bytes and a single LF. Nothing happens when the
// handle is absent; write errors are ignored.
void WriteStdLine(StdStream stream, std::string_view text);

// Whether the caller supplied that handle (a pipe, a file, a console): a
// program of the window subsystem started from Explorer, or from a console
// without redirection, has none.
bool HasStdHandle(StdStream stream);

}  // namespace brackenmoore
