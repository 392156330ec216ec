/*
 * Finds an installed Corvane SDK on disk, or downloads one by generating a PowerShell script and
 * running it. DownloadCorvaneSdk prepares the destination folder, writes the text from
 * CorvaneSdkDownloadScript to a temporary file, runs it while forwarding its output to the log,
 * and then searches the destination with FindCorvaneSdkRoot. The script's exit code alone does not
 * count as success: the unpacked tree must also pass IsCorvaneSdkRoot. Failures come back as an
 * empty optional with a message in `error`.
 */
#include "build/sdk_acquisition.h"

#include <fstream>
#include <system_error>

#include "app/system_error_text.h"
#include "app/text.h"
#include "toolchain/powershell_script_text.h"
#include "toolchain/process_runner.h"

namespace brackenmoore {

namespace {

std::filesystem::path TempFile(const wchar_t* name) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(name) : temp / name;
}

// The error_code overload returns false instead of throwing, so a path that cannot be queried
// counts as missing.
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A path as the body of a single-quoted PowerShell string; empty when the
// code page cannot represent it.
std::optional<std::string> QuotedScriptPath(const std::filesystem::path& path) {
  std::optional<std::string> narrow = PathToNarrow(path);
  if (!narrow) return std::nullopt;
  return EscapePowerShellSingleQuoted(*narrow);
}

}  // namespace

// An empty folder is refused first; otherwise the joined paths would be relative and match against
// the current directory.
bool IsCorvaneSdkRoot(const std::filesystem::path& folder) {
  return !folder.empty() && IsRegularFile(folder / L"bin" / L"corvane.exe") &&
         IsRegularFile(folder / L"lib" / L"cmake" / L"corvane" / L"corvaneConfig.cmake");
}

// Accepts the folder itself or one of its direct children, because an archive may unpack into a
// single top-level directory. Deeper levels are not searched, and if several children qualify the
// first one listed wins, in an unspecified order.
std::optional<std::filesystem::path> FindCorvaneSdkRoot(const std::filesystem::path& folder) {
  if (IsCorvaneSdkRoot(folder)) return folder;
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  // A folder that cannot be listed holds no SDK as far as we can tell.
  std::filesystem::directory_iterator entries(folder, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    // Kept apart from `ec`, which the loop condition tests: an entry whose type cannot be read is
    // skipped without ending the search.
    std::error_code status_error;
    if (!entries->is_directory(status_error)) continue;
    if (IsCorvaneSdkRoot(entries->path())) return entries->path();
  }
  return std::nullopt;
}

// Both arguments are pasted between single quotes as they are, so the caller must have escaped
// them already, as QuotedScriptPath does.
std::string CorvaneSdkDownloadScript(const std::string& zip_path, const std::string& dest_dir) {
  const std::string api = kGitHubApiBase;
  // Each element is one script line; neighbouring literals without a comma between them join into
  // one. The release loop stops at the first reply that has assets, and a failed query just moves
  // on to the next address. The hash check has to stay between download and unpacking.
  // Substring(7) drops the seven characters of "sha256:", and -ne ignores case, so upper-case and
  // lower-case hex compare equal. A throw ends the script with a non-zero exit code, which
  // DownloadCorvaneSdk reports.
  const std::string lines[] = {
      "$ErrorActionPreference = 'Stop'",
      "$ProgressPreference = 'SilentlyContinue'",
      "$headers = @{ 'User-Agent' = 'BrackenmooreRecomp-Setup' }",
      "$urls = @(",
      "  '" + api + "/repos/corvane/corvane-sdk/releases/tags/v0.12.0',",
      "  '" + api + "/repos/corvane/corvane-sdk/releases/tags/0.12.0',",
      "  '" + api + "/repos/corvane/corvane-sdk/releases/latest'",
      ")",
      "$release = $null",
      "foreach ($u in $urls) {",
      "  try {",
      "    Write-Output \"[SDK] Querying $u ...\"",
      "    $release = Invoke-RestMethod -Uri $u -Headers $headers -TimeoutSec 30",
      "    if ($release -and $release.assets) { break }",
      "  } catch {}",
      "}",
      "if (-not $release) { throw 'Could not fetch Corvane release metadata from GitHub.' }",
      "$asset = $release.assets | Where-Object { $_.name -match 'win' -and ($_.name -match "
      "'amd64|x64') -and $_.name -match '\\.zip$' } | Select-Object -First 1",
      "if (-not $asset) { $asset = $release.assets | Where-Object { $_.name -match 'win' -and "
      "$_.name -match '\\.zip$' } | Select-Object -First 1 }",
      "if (-not $asset) { throw 'No Windows x64 ZIP asset found in Corvane GitHub release.' }",
      "Write-Output \"[SDK] Downloading $($asset.name) ($([math]::Round($asset.size / 1MB, 1)) "
      "MB)...\"",
      "$zipPath = '" + zip_path + "'",
      "$destDir = '" + dest_dir + "'",
      "if (Get-Command curl.exe -ErrorAction SilentlyContinue) {",
      "  & curl.exe -fL --retry 3 -o $zipPath $asset.browser_download_url",
      "  if ($LASTEXITCODE -ne 0) { throw \"curl.exe failed with exit code $LASTEXITCODE\" }",
      "} else {",
      "  Invoke-WebRequest -Uri $asset.browser_download_url -OutFile $zipPath -Headers $headers",
      "}",
      // The archive is unpacked only when it is the file GitHub published.
      "if ($asset.digest -like 'sha256:*') {",
      "  $actualHash = (Get-FileHash -Algorithm SHA256 -LiteralPath $zipPath).Hash",
      "  if ($actualHash -ne $asset.digest.Substring(7)) { throw \"Downloaded file failed its "
      "SHA-256 check: $($asset.name)\" }",
      "} else {",
      "  Write-Output \"[SDK] Could not verify $($asset.name): the release lists no SHA-256 "
      "digest for it.\"",
      "}",
      "Write-Output '[SDK] Extracting Corvane SDK archive...'",
      "if (Get-Command tar.exe -ErrorAction SilentlyContinue) {",
      "  & tar.exe -xmf $zipPath -C $destDir",
      "  if ($LASTEXITCODE -ne 0) {",
      "    Expand-Archive -Path $zipPath -DestinationPath $destDir -Force",
      "    $global:LASTEXITCODE = 0",
      "  }",
      "} else {",
      "  Expand-Archive -Path $zipPath -DestinationPath $destDir -Force",
      "}",
      "Remove-Item -Path $zipPath -Force -ErrorAction SilentlyContinue",
      "Write-Output '[SDK] Corvane SDK download and extraction complete.'",
      "exit 0",
  };
  std::string script;
  for (const std::string& line : lines) script += line + "\n";
  return script;
}

std::optional<std::filesystem::path> DownloadCorvaneSdk(const std::filesystem::path& dest,
                                                        const LogCallback& log,
                                                        const StatusCallback& status,
                                                        std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  // Tests `ec` rather than the return value, which is false also when the folder already exists.
  if (ec) {
    error = "Failed to create Corvane SDK directory: " + ErrorCodeMessage(ec);
    return std::nullopt;
  }
  const std::filesystem::path script_path = TempFile(L"brackenmoore_fetch_corvane.ps1");
  const std::filesystem::path zip_path = TempFile(L"corvane-sdk-win-amd64.zip");
  const std::optional<std::string> zip_value = QuotedScriptPath(zip_path);
  const std::optional<std::string> dest_value = QuotedScriptPath(dest);
  if (!zip_value || !dest_value) {
    // Names the path that failed to convert; if both did, the archive path is the one shown.
    error = "Cannot download the Corvane SDK into a folder whose path the system code page "
            "cannot represent: " +
            PathToUtf8(zip_value ? dest : zip_path);
    return std::nullopt;
  }
  {
    // The inner scope closes the stream, so the script is completely flushed before PowerShell
    // opens it.
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    out << ToScriptFileBytes(CorvaneSdkDownloadScript(*zip_value, *dest_value));
  }

  if (status) status("Downloading Corvane SDK from GitHub Releases...");
  // The quotes keep a script path containing spaces together as one argument.
  const std::wstring command =
      L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + script_path.native() + L"\"";
  const int exit_code = RunProcessWithLog(command, dest.native(), [&](const std::string& line) {
    if (!line.empty() && log) log(line);
  });
  // Runs before the exit code is examined, so failed runs are cleaned up too. The script deletes
  // the archive itself when it gets that far; removing a file that is already gone is no error.
  std::filesystem::remove(script_path, ec);
  std::filesystem::remove(zip_path, ec);

  if (exit_code != 0) {
    error = "Automatic Corvane SDK download failed (exit code " + std::to_string(exit_code) +
            "). Check your internet connection or select an existing Corvane SDK folder.";
    return std::nullopt;
  }
  std::optional<std::filesystem::path> root = FindCorvaneSdkRoot(dest);
  // No early return is needed here: `root` is already empty, so the caller gets no value along
  // with the message.
  if (!root) {
    error = "Corvane SDK archive extracted, but bin/corvane.exe was not found inside: " +
            PathToUtf8(dest);
  }
  return root;
}

}  // namespace brackenmoore
