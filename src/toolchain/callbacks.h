#pragma once

// Function objects through which long operations report while they run. All
// of them may be empty where an operation accepts them, and the operation
// tests before calling; they run on the operation's own thread.

#include <functional>
#include <string>

namespace brackenmoore {

// One UTF-8 line without its line end.
using LogCallback = std::function<void(const std::string& line)>;
// A short headline for the current phase.
using StatusCallback = std::function<void(const std::string& text)>;
// How far the whole job has come (0..1) and what it is doing now.
using StageProgressCallback = std::function<void(double fraction, const std::string& caption)>;
// Steps done out of a total, such as a build's compile steps.
using StepProgressCallback = std::function<void(int done, int total)>;

}  // namespace brackenmoore
