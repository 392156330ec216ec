/*
 * Starts pwsh on a script file, captures what it prints, and offers helpers to prepare such a run
 * and examine it afterwards. A caller fills a `bin` folder with download tools and writes the
 * script, perhaps with a wrapper around it. RunPwshFile then spawns the process with `bin` leading
 * PATH and returns a ScriptRun. TaggedLines and JoinedOutput work on that result, while ReadLines
 * and EntriesUnder look at what the run left on disk. `bin` must be filled before the run, because
 * the child finds curl.exe and tar.exe through it.
 */
#include "toolchain/powershell_script_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "toolchain/powershell_script_text.h"

extern char** environ;

namespace brackenmoore::script_run {

namespace {

namespace fs = std::filesystem;

// A path placed between single quotes, as the program places paths.
std::string QuotedPath(const fs::path& path) {
  // When NarrowScriptPath gives no value, the result is '' and the script text still parses.
  return "'" + EscapePowerShellSingleQuoted(NarrowScriptPath(path).value_or("")) + "'";
}

std::string Quoted(const std::string& text) {
  return "'" + EscapePowerShellSingleQuoted(text) + "'";
}

// Ignores case because proxy variables are commonly set in lower case too, such as http_proxy. The
// cast to unsigned char is needed since std::tolower is undefined for negative values.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The search path for a run: `bin` first, then the inherited folders less any
// that hold a curl.exe or tar.exe of their own (the shim that starts pwsh
// needs dotnet from there).
std::string SearchPath(const fs::path& bin) {
  std::string path = bin.string();
  const char* inherited = std::getenv("PATH");
  std::istringstream folders(inherited ? inherited : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::error_code ec;
    // An empty PATH entry means the current directory on POSIX, so it is skipped along with
    // folders that would supply a tool the test left out.
    if (folder.empty() || fs::exists(fs::path(folder) / "curl.exe", ec) ||
        fs::exists(fs::path(folder) / "tar.exe", ec)) {
      continue;
    }
    path += ":" + folder;
  }
  return path;
}

std::vector<std::string> RunEnvironment(const fs::path& bin) {
  // The "=" is part of each name, so "PATH=" does not also match a longer name such as PATHEXT.
  // PATH and NO_COLOR are dropped here and added again below, which leaves one entry for each.
  static constexpr const char* kDropped[] = {
      "PATH=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY=", "NO_COLOR=", "COLUMNS="};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool dropped = false;
    for (const char* name : kDropped) dropped = dropped || StartsWithIgnoringCase(*entry, name);
    if (!dropped) environment.emplace_back(*entry);
  }
  environment.push_back("PATH=" + SearchPath(bin));
  // Plain error text without colour codes, and no calls home.
  environment.emplace_back("NO_COLOR=1");
  environment.emplace_back("POWERSHELL_TELEMETRY_OPTOUT=1");
  environment.emplace_back("POWERSHELL_UPDATECHECK=Off");
  environment.emplace_back("DOTNET_CLI_TELEMETRY_OPTOUT=1");
  return environment;
}

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

bool HaveScriptTools(std::string& missing_message) {
  std::error_code ec;
  // `missing_message` is written only on failure. A non-empty BM_SCRIPT_TOOLS_MISSING takes
  // precedence over the message about pwsh.
  if (std::string(BM_SCRIPT_TOOLS_MISSING).empty() && fs::is_regular_file(BM_PWSH_PROGRAM, ec)) {
    return true;
  }
  missing_message = std::string(BM_SCRIPT_TOOLS_MISSING).empty() ? BM_PWSH_MISSING_MESSAGE
                                                                 : BM_SCRIPT_TOOLS_MISSING;
  return false;
}

void PlaceDownloadTools(const fs::path& bin, const DownloadTools& tools) {
  std::error_code ec;
  // Everything in `bin` is deleted, so it must be a folder kept for this purpose. Links are
  // removed without touching the programs they point to. kMissing needs no branch below: no
  // tar.exe is created.
  fs::remove_all(bin, ec);
  fs::create_directories(bin);
  if (tools.curl) fs::create_symlink(BM_CURL_PROGRAM, bin / "curl.exe");
  if (tools.tar == TarTool::kBsdtar) fs::create_symlink(BM_BSDTAR_PROGRAM, bin / "tar.exe");
  if (tools.tar == TarTool::kFailing) {
    const fs::path tar = bin / "tar.exe";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is set. The owner's execute bit lets the file start as a program.
    std::ofstream(tar)
        << "#!/bin/sh\necho 'tar.exe: this copy cannot unpack anything' >&2\nexit 1\n";
    fs::permissions(tar, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

void WriteScriptFile(const fs::path& file, const std::string& script) {
  // Binary mode keeps the bytes from ToScriptFileBytes as they are.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << ToScriptFileBytes(script);
}

// Blocks until the output pipe closes and pwsh ends; there is no time limit. If the pipe or the
// spawn fails, `lines` holds one message, `line_seconds` stays empty and `exit_code` stays -1.
ScriptRun RunPwshFile(const fs::path& script, const fs::path& working_dir, const fs::path& bin) {
  ScriptRun run;
  int output[2];
  // Close-on-exec keeps the child from inheriting the two original descriptors. The copies made by
  // dup2 below do not carry the flag, so they stay open as its output.
  if (pipe2(output, O_CLOEXEC) != 0) {
    run.lines.push_back(std::string("pipe: ") + std::strerror(errno));
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so a script cannot hang waiting for it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  // Both streams share one pipe, which keeps errors and normal output in the order they were
  // written.
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  // The folder changes in the child only, so a relative `script` is looked up from `working_dir`.
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  const std::vector<std::string> arguments = {BM_PWSH_PROGRAM,    "-NoProfile", "-NonInteractive",
                                              "-ExecutionPolicy", "Bypass",     "-File",
                                              script.string()};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = RunEnvironment(bin);
  std::vector<char*> envp;
  // These pointers refer into `environment`, which must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, BM_PWSH_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read loop below would never see end of file.
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    // posix_spawn returns the error number itself, so `errno` is not used here.
    run.lines.push_back(std::string("cannot start pwsh: ") + std::strerror(spawned));
    return run;
  }
  // Lines are taken as they arrive, each with the time it came.
  const auto start = std::chrono::steady_clock::now();
  const auto take_line = [&run, start](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    run.lines.push_back(line);
    run.line_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  std::string pending;
  char buffer[4096];
  for (ssize_t got; (got = read(output[0], buffer, sizeof(buffer))) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.append(buffer, static_cast<size_t>(got));
    // One read may hold several lines or part of one. From "ab\ncd", "ab" is taken now and "cd"
    // waits in `pending` for the rest.
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      take_line(pending.substr(0, lf));
      pending.erase(0, lf + 1);
    }
  }
  // The last line may lack a line feed.
  if (!pending.empty()) take_line(pending);
  close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Linux passes on only the low eight bits of an exit code, so 256 arrives as 0. A process ended
  // by a signal gives -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

std::vector<std::string> TaggedLines(const ScriptRun& run, std::string_view tag) {
  std::vector<std::string> tagged;
  for (const std::string& line : run.lines) {
    if (line.rfind(tag, 0) == 0) tagged.push_back(line);
  }
  return tagged;
}

// The lines "  | curl failed" and "  | with code 6" become "curl failed with code 6". Blank lines
// add nothing, and one leading "|" is removed from each line.
std::string JoinedOutput(const ScriptRun& run) {
  std::string joined;
  for (const std::string& line : run.lines) {
    std::string text = Trimmed(line);
    if (!text.empty() && text[0] == '|') text = Trimmed(std::string_view(text).substr(1));
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return joined;
}

std::string StandInWrapper(const fs::path& script, const fs::path& calls,
                           const fs::path& installer_copy, const SignatureStandIn& signature) {
  const std::string certificate =
      signature.subject.empty()
          ? "$null"
          : "[pscustomobject]@{ Subject = " + Quoted(signature.subject) + " }";
  return "function Get-AuthenticodeSignature {\n"
         "  param([Parameter(Mandatory = $true)][string]$LiteralPath)\n"
         "  Add-Content -LiteralPath " +
         QuotedPath(calls) +
         " -Value \"Get-AuthenticodeSignature $LiteralPath\"\n"
         "  if (-not (Test-Path -LiteralPath $LiteralPath -PathType Leaf)) {\n"
         "    throw \"Cannot find path '$LiteralPath' because it does not exist.\"\n"
         "  }\n"
         "  [pscustomobject]@{\n"
         "    Status = [System.Management.Automation.SignatureStatus]" +
         Quoted(signature.status) +
         "\n"
         "    SignerCertificate = " +
         certificate +
         "\n"
         "  }\n"
         "}\n"
         "function Start-Process {\n"
         "  param([string]$FilePath, [object[]]$ArgumentList, [switch]$Wait, [switch]$PassThru)\n"
         "  Add-Content -LiteralPath " +
         QuotedPath(calls) +
         " -Value \"Start-Process $FilePath -Wait:$Wait -PassThru:$PassThru\"\n"
         "  Copy-Item -LiteralPath $FilePath -Destination " +
         QuotedPath(installer_copy) +
         " -Force\n"
         "  & " +
         QuotedPath(installer_copy) +
         " @ArgumentList\n"
         "  [pscustomobject]@{ ExitCode = $LASTEXITCODE }\n"
         "}\n"
         "& " +
         QuotedPath(script) +
         "\n"
         "exit $LASTEXITCODE\n";
}

// `$args` is an array, and Set-Content writes each element on its own line. `exit` in a script
// called with & returns to the caller and sets $LASTEXITCODE, so 3010 reaches Start-Process's
// ExitCode whole.
std::string InstallerStandIn(const fs::path& arguments_record, int exit_code) {
  return "Set-Content -LiteralPath " + QuotedPath(arguments_record) +
         " -Value $args\n"
         "exit " +
         std::to_string(exit_code) + "\n";
}

std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A missing folder gives an empty set. An error during the walk ends it and keeps the entries
// found so far. Links to folders are listed but not entered.
std::set<std::string> EntriesUnder(const fs::path& folder) {
  std::set<std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.insert(it->path().lexically_relative(folder).generic_string());
  }
  return entries;
}

// "a/b/c.txt" adds "a/b/c.txt", "a/b" and "a"; the parent of "a" is empty, which ends the loop.
// Paths must be relative, since the parent of "/" is "/" again.
std::set<std::string> WithParentFolders(const std::set<std::string>& files) {
  std::set<std::string> entries;
  for (const std::string& file : files) {
    for (fs::path path(file); !path.empty(); path = path.parent_path()) {
      entries.insert(path.generic_string());
    }
  }
  return entries;
}

}  // namespace brackenmoore::script_run
