#pragma once

// Test side of the tool double (tool_double.exe): puts copies of it where the
// program under test looks for an outside tool, tells each copy what to do,
// and reads back how it was called.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackenmoore {

// What a copy of the double does when it runs. Sections are tried in order;
// the first whose condition holds runs. Actions added before any When or
// Otherwise form a section of their own that applies to every call.
class ToolScenario {
 public:
  // Starts a section for calls whose command line (UTF-8) contains `part`.
  ToolScenario& When(std::string_view part);
  // Starts a section that applies to every call.
  ToolScenario& Otherwise();

  ToolScenario& Out(std::string_view bytes);
  ToolScenario& Err(std::string_view bytes);
  ToolScenario& OutRepeated(int count, std::string_view bytes);
  ToolScenario& Wait(int milliseconds);
  ToolScenario& MakeFolder(const std::filesystem::path& folder);
  ToolScenario& Write(const std::filesystem::path& file, std::string_view bytes);
  ToolScenario& Copy(const std::filesystem::path& from, const std::filesystem::path& to);
  // Reads standard input to its end; the bytes appear in the call's record.
  ToolScenario& ReadStdin();
  // Prints the value of an environment variable as the copy sees it.
  ToolScenario& OutEnv(std::string_view name);
  // Really extracts the ZIP archive that the command line names, the way
  // tar.exe ("-xmf <zip> -C <dest>") or PowerShell's Expand-Archive
  // ("-Path '<zip>' -DestinationPath '<dest>'") would; exits with 1 and a
  // reason on standard error when it cannot.
  ToolScenario& Unzip();
  // Writes `bytes` to the file named after "-o" (also inside "@file"
  // response files), as a compiler or linker leaves its output; exits with 1
  // when there is none.
  ToolScenario& WriteOutput(std::string_view bytes);
  // Copies `from` to that "-o" file.
  ToolScenario& CopyOutput(const std::filesystem::path& from);
  ToolScenario& Crash();
  ToolScenario& Exit(int code);

  const std::string& text() const { return text_; }

 private:
  ToolScenario& Add(std::string_view verb, std::initializer_list<std::string_view> fields);

  std::string text_;
};

// One run of a copy of the double.
struct ToolCall {
  std::string command_line;                // UTF-8, exactly as the process received it
  std::string working_dir;                 // UTF-8
  std::optional<std::string> script;       // bytes of the file after "-File"
  std::optional<std::string> stdin_bytes;  // when the scenario read stdin
};

// The built double, beside the test programs.
std::filesystem::path ToolDoubleProgram();

// Copies the double to `exe` (creating its folder), gives it `scenario` and
// clears its record. False when the copy could not be made.
bool InstallToolDouble(const std::filesystem::path& exe, const ToolScenario& scenario = {});

// The file that holds the scenario of the copy at `exe`.
std::filesystem::path ToolScenarioFile(const std::filesystem::path& exe);

// Replaces the scenario of an installed copy.
bool SetToolScenario(const std::filesystem::path& exe, const ToolScenario& scenario);

// Every call of the copy at `exe` since it was installed, oldest first.
std::vector<ToolCall> ReadToolCalls(const std::filesystem::path& exe);

}  // namespace brackenmoore
