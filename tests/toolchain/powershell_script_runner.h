#pragma once

// Runs the generated PowerShell scripts with real PowerShell 7 (pwsh) on
// Linux, the way the program runs powershell.exe, with curl.exe and tar.exe
// on the search path or not, and stand-ins for the Windows-only cmdlets the
// installer scripts use. POSIX only.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackenmoore::script_run {

// Whether pwsh, curl and bsdtar are there; when not, `missing_message` is the
// one line that says what to install.
bool HaveScriptTools(std::string& missing_message);

enum class TarTool { kBsdtar, kMissing, kFailing };

// The download and unpack tools on the search path. Windows' own tar.exe is
// bsdtar, so tar.exe is a link to it; curl.exe is a link to the system curl.
struct DownloadTools {
  bool curl = true;
  TarTool tar = TarTool::kBsdtar;
};

// Makes `bin` hold exactly the tools `tools` asks for.
void PlaceDownloadTools(const std::filesystem::path& bin, const DownloadTools& tools);

// Writes a script as the program does: CR LF line ends, no byte-order mark.
void WriteScriptFile(const std::filesystem::path& file, const std::string& script);

struct ScriptRun {
  int exit_code = -1;
  std::vector<std::string> lines;    // standard output and error, as they came
  std::vector<double> line_seconds;  // when each line came, after the start
  double seconds = 0;                // from the start until PowerShell ended
};

// Runs `pwsh -NoProfile -NonInteractive -ExecutionPolicy Bypass -File
// <script>` in `working_dir`, with `bin` first on the search path.
ScriptRun RunPwshFile(const std::filesystem::path& script, const std::filesystem::path& working_dir,
                      const std::filesystem::path& bin);

// The lines that begin with `tag` ("[TOOLS] ", "[SDK] ").
std::vector<std::string> TaggedLines(const ScriptRun& run, std::string_view tag);

// The whole output with PowerShell's error layout undone: the error view
// wraps a long message onto lines that begin with a "|" gutter; each line end
// with the gutter after it becomes one space, so a message reads as written.
std::string JoinedOutput(const ScriptRun& run);

// What the stand-in for Get-AuthenticodeSignature reports: a status name of
// System.Management.Automation.SignatureStatus and the signer's subject (no
// certificate at all when empty).
struct SignatureStandIn {
  std::string status = "Valid";
  std::string subject;
};

// A wrapper script that defines stand-ins for Get-AuthenticodeSignature and
// Start-Process, runs `script` unchanged and exits with its exit code. Both
// stand-ins append a line to `calls`. Start-Process runs the file it is given
// as a PowerShell script (a copy named `installer_copy`) with its argument
// list, in the same process, so its exit code can be any 32-bit number.
std::string StandInWrapper(const std::filesystem::path& script, const std::filesystem::path& calls,
                           const std::filesystem::path& installer_copy,
                           const SignatureStandIn& signature);

// The text of a downloaded "installer" for StandInWrapper's Start-Process: it
// writes its arguments, one a line, to `arguments_record` and exits with
// `exit_code`.
std::string InstallerStandIn(const std::filesystem::path& arguments_record, int exit_code);

// Reads a text file's lines; empty when it does not exist.
std::vector<std::string> ReadLines(const std::filesystem::path& file);

// Every file and folder below `folder`, as relative paths with "/".
std::set<std::string> EntriesUnder(const std::filesystem::path& folder);

// `files` with all their parent folders added, to compare with EntriesUnder.
std::set<std::string> WithParentFolders(const std::set<std::string>& files);

}  // namespace brackenmoore::script_run
