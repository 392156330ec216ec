#include "toolchain/powershell_script_text.h"

#include <initializer_list>
#include <utility>

#include "assets/text_encoding.h"

namespace brackenmoore {

namespace {

// Scripts are written one element per script line, so that each reads as the
// script it produces.
std::string JoinLines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// The length of the typographic single quote (U+2018..U+201B) that starts at
// `at` in a path's own text, or 0: one UTF-16 unit on Windows, three UTF-8
// bytes elsewhere.
[[maybe_unused]] size_t TypographicQuoteAt(const std::wstring& text, size_t at) {
  return text[at] >= L'\u2018' && text[at] <= L'\u201B' ? 1 : 0;
}
[[maybe_unused]] size_t TypographicQuoteAt(const std::string& text, size_t at) {
  if (at + 2 >= text.size() || text.compare(at, 2, "\xE2\x80") != 0) return 0;
  const auto last = static_cast<unsigned char>(text[at + 2]);
  return last >= 0x98 && last <= 0x9B ? 3 : 0;
}

std::string Quoted(const std::string& value) {
  std::string quoted = "'";
  quoted += EscapePowerShellSingleQuoted(value);
  quoted += '\'';
  return quoted;
}

// clang-format off

std::string PrologueLines() {
  return JoinLines({
      "$ErrorActionPreference = 'Stop'",
      "$ProgressPreference = 'SilentlyContinue'",
  });
}

// One request for a repository's latest release and the first asset whose
// name matches `asset_pattern`.
std::string ReleaseAssetLines(const std::string& api_url, const std::string& asset_pattern,
                              const std::string& not_found_message) {
  return JoinLines({
      "$headers = @{ 'User-Agent' = 'BrackenmooreRecomp-Setup' }",
      "$release = Invoke-RestMethod -Uri '" + api_url + "' -Headers $headers -TimeoutSec 30",
      "$asset = $release.assets | Where-Object { $_.name -match '" + asset_pattern + "' } | Select-Object -First 1",
      "if (-not $asset) { throw '" + not_found_message + "' }",
      "Write-Output \"[TOOLS] Downloading $($asset.name)...\"",
  });
}

// Downloads run through curl.exe when the system has it (Windows 10 and
// later), else through PowerShell's own web request.
std::string DownloadLines(const std::string& path_var, const std::string& url_expr,
                          const std::string& web_request_extra) {
  return JoinLines({
      "if (Get-Command curl.exe -ErrorAction SilentlyContinue) {",
      "  & curl.exe -fL --retry 3 -o " + path_var + " " + url_expr,
      "  if ($LASTEXITCODE -ne 0) { throw \"curl.exe failed with exit code $LASTEXITCODE\" }",
      "} else {",
      "  Invoke-WebRequest -Uri " + url_expr + " -OutFile " + path_var + web_request_extra,
      "}",
  });
}

// A downloaded release asset is used only when it matches the SHA-256 digest
// that GitHub's release metadata lists for it. Older releases have no digest;
// their downloads go on unverified, and the log says so.
std::string DigestCheckLines(const std::string& path_var, const std::string& tag) {
  return JoinLines({
      "if ($asset.digest -like 'sha256:*') {",
      "  $actualHash = (Get-FileHash -Algorithm SHA256 -LiteralPath " + path_var + ").Hash",
      "  if ($actualHash -ne $asset.digest.Substring(7)) { throw \"Downloaded file failed its SHA-256 check: $($asset.name)\" }",
      "} else {",
      "  Write-Output \"" + tag + "Could not verify $($asset.name): the release lists no SHA-256 digest for it.\"",
      "}",
  });
}

// Unpacks $zipPath into $destDir, which exists already, with tar.exe (file
// times not restored), falling back to Expand-Archive when tar.exe is missing
// or fails, and deletes the archive. -Path would read "[" and "]" in folder
// names as wildcards: files are named with -LiteralPath, and the destination,
// which Expand-Archive takes only as a pattern, is escaped (the escaped form
// finds an existing folder; a missing one would be created under the escaped
// name).
std::string UnpackLines() {
  return JoinLines({
             "if (Get-Command tar.exe -ErrorAction SilentlyContinue) {",
             "  & tar.exe -xmf $zipPath -C $destDir",
             "  if ($LASTEXITCODE -ne 0) {",
             "    Expand-Archive -LiteralPath $zipPath -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($destDir)) -Force",
             "    $global:LASTEXITCODE = 0",
             "  }",
             "} else {",
             "  Expand-Archive -LiteralPath $zipPath -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($destDir)) -Force",
             "}",
             "Remove-Item -LiteralPath $zipPath -Force -ErrorAction SilentlyContinue",
  });
}

}  // namespace

std::string BuildPortableToolScript(const std::string& tool, const std::string& api_url,
                                    const std::string& asset_pattern,
                                    const std::string& zip_path, const std::string& dest_dir) {
  return PrologueLines() +
         ReleaseAssetLines(api_url, asset_pattern, "No matching Windows x64 archive found in " + tool + " release.") +
         JoinLines({
             "$zipPath = " + Quoted(zip_path),
             "$destDir = " + Quoted(dest_dir),
         }) +
         DownloadLines("$zipPath", "$asset.browser_download_url", " -Headers $headers") +
         DigestCheckLines("$zipPath", "[TOOLS] ") +
         JoinLines({"Write-Output '[TOOLS] Extracting " + tool + "...'"}) +
         UnpackLines() +
         JoinLines({"exit 0"});
}

std::string BuildVsBuildToolsScript(const std::string& bootstrapper_url,
                                    const std::string& exe_path) {
  return PrologueLines() +
         JoinLines({
             "$exePath = " + Quoted(exe_path),
             "$url = '" + bootstrapper_url + "'",
         }) +
         DownloadLines("$exePath", "$url", "") +
         // Nothing downloaded runs with the user's elevation unless Microsoft signed it.
         JoinLines({
             "$signature = Get-AuthenticodeSignature -LiteralPath $exePath",
             "$signedByMicrosoft = ($signature.Status -eq 'Valid') -and ($signature.SignerCertificate.Subject -match '(^|,\\s*)O=Microsoft Corporation(,|$)')",
             "if (-not $signedByMicrosoft) { throw 'The Visual Studio Build Tools bootstrapper is not signed by Microsoft.' }",
             "Write-Output '[TOOLS] Launching Visual Studio Build Tools installer (UAC prompt may appear)...'",
             "$args = @('--passive','--wait','--norestart','--nocache','--add','Microsoft.VisualStudio.Workload.VCTools','--add','Microsoft.VisualStudio.Component.VC.CMake.Project','--includeRecommended')",
             "$p = Start-Process -FilePath $exePath -ArgumentList $args -Wait -PassThru",
             "Remove-Item -LiteralPath $exePath -Force -ErrorAction SilentlyContinue",
             "Write-Output \"[TOOLS] Visual Studio Build Tools exited with code $($p.ExitCode).\"",
             "if ($p.ExitCode -ne 0 -and $p.ExitCode -ne 3010) { exit $p.ExitCode }",
             "exit 0",
         });
}

std::string BuildLlvmInstallerScript(const std::string& api_base, const std::string& exe_path) {
  return PrologueLines() +
         ReleaseAssetLines(api_base + kLlvmLatestReleasePath, "^LLVM-.*-win64\\.exe$",
                           "No LLVM win64 installer found in latest GitHub release.") +
         JoinLines({
             "$exePath = " + Quoted(exe_path),
         }) +
         DownloadLines("$exePath", "$asset.browser_download_url", " -Headers $headers") +
         DigestCheckLines("$exePath", "[TOOLS] ") +
         JoinLines({
             "Write-Output '[TOOLS] Running LLVM silent installer (UAC prompt may appear)...'",
             "$p = Start-Process -FilePath $exePath -ArgumentList @('/S') -Wait -PassThru",
             "Remove-Item -LiteralPath $exePath -Force -ErrorAction SilentlyContinue",
             "if ($p.ExitCode -ne 0) { exit $p.ExitCode }",
             "exit 0",
         });
}


std::string EscapePowerShellSingleQuoted(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    escaped += c;
    if (c == '\'') escaped += c;
  }
  return escaped;
}

std::string ToScriptFileBytes(std::string_view script) {
  std::string bytes;
  bytes.reserve(script.size() + script.size() / 16);
  for (const char c : script) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
}

std::optional<std::string> NarrowScriptPath(const std::filesystem::path& path) {
  const std::filesystem::path::string_type& native = path.native();
  std::filesystem::path::string_type text;
  for (size_t at = 0; at < native.size();) {
    const size_t quote = TypographicQuoteAt(native, at);
    if (quote > 0) {
      text.append(native, at, quote);
      text.append(native, at, quote);
      at += quote;
    } else {
      text += native[at++];
    }
  }
  return assets::PathToNarrow(std::filesystem::path(std::move(text)));
}

std::string BuildCorvaneSdkScript(const std::string& api_base, const std::string& zip_path,
                                  const std::string& dest_dir) {
  const std::string releases = api_base + "/repos/corvane/corvane-sdk/releases/";
  return PrologueLines() +
         JoinLines({
             "$headers = @{ 'User-Agent' = 'BrackenmooreRecomp-Setup' }",
             "$urls = @(",
             "  '" + releases + "tags/v0.12.0',",
             "  '" + releases + "tags/0.12.0',",
             "  '" + releases + "latest'",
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
             // "darwin" holds "win": a macOS archive is not the Windows one.
             "$asset = $release.assets | Where-Object { $_.name -match 'win' -and $_.name -notmatch 'darwin' -and ($_.name -match 'amd64|x64') -and $_.name -match '\\.zip$' } | Select-Object -First 1",
             "if (-not $asset) { $asset = $release.assets | Where-Object { $_.name -match 'win' -and $_.name -notmatch 'darwin' -and $_.name -match '\\.zip$' } | Select-Object -First 1 }",
             "if (-not $asset) { throw 'No Windows x64 ZIP asset found in Corvane GitHub release.' }",
             "Write-Output \"[SDK] Downloading $($asset.name) ($([math]::Round($asset.size / 1MB, 1)) MB)...\"",
             "$zipPath = " + Quoted(zip_path),
             "$destDir = " + Quoted(dest_dir),
         }) +
         DownloadLines("$zipPath", "$asset.browser_download_url", " -Headers $headers") +
         DigestCheckLines("$zipPath", "[SDK] ") +
         JoinLines({"Write-Output '[SDK] Extracting Corvane SDK archive...'"}) +
         UnpackLines() +
         JoinLines({
             "Write-Output '[SDK] Corvane SDK download and extraction complete.'",
             "exit 0",
         });
}

// clang-format on

}  // namespace brackenmoore
