#include "toolchain/powershell_script_text.h"

#include <initializer_list>
#include <utility>

#include "assets/text_encoding.h"
#include "toolchain/download_progress.h"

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

// Save-Download fetches a file to <path>.partial and renames it to <path>
// when it is complete; a run that breaks off keeps the partial file, and the
// next try (or the next run) asks the server for the rest with a range
// request. A try that receives no byte for $downloadStallSeconds is given up;
// three tries in all, with pauses of 2 and 4 s between them. A download that
// fails its SHA-256 check after a resume is fetched once more from the start.
// curl.exe (Windows 10 and later) runs beside the script, which watches the
// partial file grow; without it .NET's HttpWebRequest does the transfer. The
// script prints the records of download_progress.h: "[DOWNLOAD] <bytes>
// <total>" about once a second and "[DOWNLOAD-DONE] <bytes> <ms>".
// Only what Windows PowerShell 5.1, .NET Framework 4.5 and curl 7.55 have.
std::string DownloadFunctionLinesText() {
  return JoinLines({
      "$downloadStallSeconds = " + std::to_string(kDownloadStallSeconds),
      std::string("if ($env:") + kDownloadStallVariable + ") { $downloadStallSeconds = [int]$env:" + kDownloadStallVariable + " }",
      // .NET Framework 4.5 offers no TLS 1.2 unless asked, and GitHub needs it.
      "if ([int][System.Net.ServicePointManager]::SecurityProtocol -ne 0) { [System.Net.ServicePointManager]::SecurityProtocol = [System.Net.ServicePointManager]::SecurityProtocol -bor [System.Net.SecurityProtocolType]::Tls12 }",
      "function Get-PartialLength([string]$File) {",
      "  if (-not [System.IO.File]::Exists($File)) { return [long]0 }",
      "  $stream = New-Object System.IO.FileStream -ArgumentList $File, ([System.IO.FileMode]::Open), ([System.IO.FileAccess]::Read), ([System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete)",
      "  try { return [long]$stream.Length } finally { $stream.Close() }",
      "}",
      "function Save-Download([string]$Url, [string]$Path, [string]$Name, [long]$Size, [string]$Digest, [string]$Tag, [string]$UserAgent, [switch]$NoDigest) {",
      "  $partPath = $Path + '.partial'",
      "  $validatorPath = $Path + '.partial.etag'",
      "  $headerPath = $Path + '.partial.headers'",
      "  $stallMs = $downloadStallSeconds * 1000",
      "  $curl = Get-Command curl.exe -ErrorAction SilentlyContinue",
      "  $tries = 0",
      "  $fromStartAgain = $false",
      "  $resumed = $false",
      "  $clock = [System.Diagnostics.Stopwatch]::StartNew()",
      "  while ($true) {",
      "    $have = Get-PartialLength $partPath",
      "    if ($Size -gt 0 -and $have -gt $Size) {",
      "      [System.IO.File]::Delete($partPath)",
      "      $have = [long]0",
      "    }",
      "    $validator = ''",
      "    if ($have -gt 0 -and [System.IO.File]::Exists($validatorPath)) { $validator = [System.IO.File]::ReadAllText($validatorPath).Trim() }",
      "    if ($have -gt 0) {",
      "      $resumed = $true",
      "      $amount = \"$([math]::Round($have / 1048576, 1)) MiB\"",
      "      if ($have -lt 1048576) { $amount = \"$([math]::Round($have / 1024, 1)) KiB\" }",
      "      Write-Output \"$($Tag)Resuming $($Name) after $amount...\"",
      "    }",
      "    $tries++",
      "    $outcome = ''",
      "    $detail = ''",
      "    $nextReport = [long]0",
      "    if ($curl) {",
      "      $arguments = '-fL -sS --connect-timeout ' + $downloadStallSeconds + ' --speed-limit 1 --speed-time ' + $downloadStallSeconds + ' -C - -D \"' + $headerPath + '\" -o \"' + $partPath + '\"'",
      "      if ($validator) { $arguments += ' -H \"If-Range: ' + $validator.Replace('\"', '\\\"') + '\"' }",
      "      $arguments += ' \"' + $Url.Replace('\"', '%22') + '\"'",
      "      $process = New-Object System.Diagnostics.Process",
      "      $process.StartInfo.FileName = $curl.Path",
      "      $process.StartInfo.Arguments = $arguments",
      "      $process.StartInfo.UseShellExecute = $false",
      "      [void]$process.Start()",
      // curl's own speed check averages over several seconds; the script
      // gives up when the partial file has not grown for the set time.
      "      $lastLength = $have",
      "      $quietSince = $clock.ElapsedMilliseconds",
      "      $stalled = $false",
      "      while (-not $process.WaitForExit(1000)) {",
      "        $length = Get-PartialLength $partPath",
      "        Write-Output \"[DOWNLOAD] $length $Size\"",
      "        if ($length -ne $lastLength) {",
      "          $lastLength = $length",
      "          $quietSince = $clock.ElapsedMilliseconds",
      "        } elseif ($clock.ElapsedMilliseconds - $quietSince -ge $stallMs) {",
      "          $process.Kill()",
      "          $stalled = $true",
      "          break",
      "        }",
      "      }",
      "      $process.WaitForExit()",
      "      $code = $process.ExitCode",
      "      if ($stalled) { $code = 28 }",
      "      $status = 0",
      "      $etag = ''",
      "      $modified = ''",
      "      if ([System.IO.File]::Exists($headerPath)) {",
      "        foreach ($header in [System.IO.File]::ReadAllLines($headerPath)) {",
      "          if ($header -match '^HTTP/\\S+\\s+(\\d+)') {",
      "            $status = [int]$matches[1]",
      "            $etag = ''",
      "            $modified = ''",
      "          } elseif ($header -match '^ETag:\\s*(.*\\S)') {",
      "            $etag = $matches[1]",
      "          } elseif ($header -match '^Last-Modified:\\s*(.*\\S)') {",
      "            $modified = $matches[1]",
      "          }",
      "        }",
      "        [System.IO.File]::Delete($headerPath)",
      "      }",
      "      if ($status -eq 200 -or $status -eq 206) {",
      "        if ($etag -and -not $etag.StartsWith('W/')) { [System.IO.File]::WriteAllText($validatorPath, $etag) }",
      "        elseif ($modified) { [System.IO.File]::WriteAllText($validatorPath, $modified) }",
      "        else { [System.IO.File]::Delete($validatorPath) }",
      "      }",
      // curl 7.55 takes 416 to a resume as success, later ones fail (22).
      "      if ($code -eq 0 -or ($code -eq 22 -and $status -eq 416 -and $have -gt 0)) { $outcome = 'done' }",
      "      elseif ($code -eq 33) { $outcome = 'restart' }",
      "      elseif ($code -eq 28) { $outcome = 'stalled' }",
      "      elseif ($code -eq 22 -and $status -lt 500 -and $status -ne 408 -and $status -ne 429) { throw \"curl.exe failed with exit code $code\" }",
      "      else { $outcome = 'failed'; $detail = \"curl.exe exit code $code\" }",
      "    } else {",
      "      $request = [System.Net.WebRequest]::Create($Url)",
      "      $request.Timeout = $stallMs",
      "      $request.ReadWriteTimeout = $stallMs",
      "      if ($UserAgent) { $request.UserAgent = $UserAgent }",
      "      if ($have -gt 0) {",
      "        $request.AddRange($have)",
      "        if ($validator) { $request.Headers.Add('If-Range', $validator) }",
      "      }",
      "      $response = $null",
      "      $body = $null",
      "      $file = $null",
      "      try {",
      "        try {",
      "          $response = $request.GetResponse()",
      "        } catch {",
      "          $failure = $_.Exception",
      "          while ($failure -and -not ($failure -is [System.Net.WebException])) { $failure = $failure.InnerException }",
      "          if (-not $failure) { throw }",
      "          $status = 0",
      "          if ($failure.Response) {",
      "            $status = [int]$failure.Response.StatusCode",
      "            $failure.Response.Close()",
      "          }",
      "          if ($status -eq 416 -and $have -gt 0) { $outcome = 'done' }",
      "          elseif ($failure.Status -eq [System.Net.WebExceptionStatus]::Timeout) { $outcome = 'stalled' }",
      "          elseif ($status -eq 0 -or $status -ge 500 -or $status -eq 408 -or $status -eq 429) { $outcome = 'failed'; $detail = $failure.Message }",
      "          else { $outcome = 'refused'; $detail = $failure.Message }",
      "        }",
      "        if ($response) {",
      "          $mode = [System.IO.FileMode]::Append",
      "          if ([int]$response.StatusCode -ne 206) {",
      "            if ($have -gt 0) { Write-Output \"$($Tag)The server sent $($Name) from the start again.\" }",
      "            $mode = [System.IO.FileMode]::Create",
      "            $have = [long]0",
      "          }",
      "          $total = $Size",
      "          if ($total -le 0 -and $response.ContentLength -gt 0) { $total = $have + $response.ContentLength }",
      "          $etag = $response.Headers['ETag']",
      "          $modified = $response.Headers['Last-Modified']",
      "          if ($etag -and -not $etag.StartsWith('W/')) { [System.IO.File]::WriteAllText($validatorPath, $etag) }",
      "          elseif ($modified) { [System.IO.File]::WriteAllText($validatorPath, $modified) }",
      "          else { [System.IO.File]::Delete($validatorPath) }",
      "          $expected = [long]-1",
      "          if ($response.ContentLength -ge 0) { $expected = $have + $response.ContentLength }",
      "          $body = $response.GetResponseStream()",
      "          $file = New-Object System.IO.FileStream -ArgumentList $partPath, $mode, ([System.IO.FileAccess]::Write), ([System.IO.FileShare]::Read)",
      "          $buffer = New-Object byte[] 1048576",
      "          while ($true) {",
      "            $read = $body.ReadAsync($buffer, 0, $buffer.Length)",
      "            if (-not $read.Wait($stallMs)) {",
      "              $outcome = 'stalled'",
      "              break",
      "            }",
      "            $count = $read.Result",
      "            if ($count -le 0) { break }",
      "            $file.Write($buffer, 0, $count)",
      "            $have += $count",
      "            if ($clock.ElapsedMilliseconds -ge $nextReport) {",
      "              Write-Output \"[DOWNLOAD] $have $total\"",
      "              $nextReport = $clock.ElapsedMilliseconds + 1000",
      "            }",
      "          }",
      "          if (-not $outcome) {",
      "            if ($expected -ge 0 -and $have -lt $expected) { $outcome = 'failed'; $detail = 'the connection closed early' }",
      "            else { $outcome = 'done' }",
      "          }",
      "        }",
      "      } catch {",
      "        $outcome = 'failed'",
      "        $detail = $_.Exception.GetBaseException().Message",
      "      } finally {",
      "        if ($file) { $file.Close() }",
      "        if ($outcome -ne 'done') { $request.Abort() }",
      "        if ($response) { $response.Close() }",
      "      }",
      "      if ($outcome -eq 'refused') { throw $detail }",
      "    }",
      "    if ($outcome -eq 'done') {",
      "      if (-not [System.IO.File]::Exists($partPath)) { [System.IO.File]::WriteAllBytes($partPath, (New-Object byte[] 0)) }",
      "      [System.IO.File]::Delete($Path)",
      "      [System.IO.File]::Move($partPath, $Path)",
      "      [System.IO.File]::Delete($validatorPath)",
      "      Write-Output \"[DOWNLOAD-DONE] $(Get-PartialLength $Path) $($clock.ElapsedMilliseconds)\"",
      "      if ($NoDigest) { return }",
      "      if ($Digest -like 'sha256:*') {",
      "        $actualHash = (Get-FileHash -Algorithm SHA256 -LiteralPath $Path).Hash",
      "        if ($actualHash -eq $Digest.Substring(7)) { return }",
      "        [System.IO.File]::Delete($Path)",
      "        if (-not $resumed -or $fromStartAgain) { throw \"Downloaded file failed its SHA-256 check: $($Name)\" }",
      "        Write-Output \"$($Tag)The resumed download of $($Name) failed its SHA-256 check; downloading it again from the start...\"",
      "        $fromStartAgain = $true",
      "        $resumed = $false",
      "        $tries = 0",
      "        continue",
      "      }",
      "      Write-Output \"$($Tag)Could not verify $($Name): the release lists no SHA-256 digest for it.\"",
      "      return",
      "    }",
      "    if ($outcome -eq 'restart') {",
      "      Write-Output \"$($Tag)The server cannot continue $($Name) where it stopped; downloading it from the start...\"",
      "      [System.IO.File]::Delete($partPath)",
      "      [System.IO.File]::Delete($validatorPath)",
      "      $tries--",
      "      continue",
      "    }",
      "    if ($tries -ge 3) {",
      "      if ($outcome -eq 'stalled') { throw \"The download of $($Name) stopped: no data for $downloadStallSeconds s, $tries tries. Check the internet connection and run Setup again; it goes on where it stopped.\" }",
      "      throw \"The download of $($Name) failed ($detail), $tries tries. Check the internet connection and run Setup again; it goes on where it stopped.\"",
      "    }",
      "    $pause = 2 * $tries",
      "    if ($outcome -eq 'stalled') { Write-Output \"$($Tag)No data for $downloadStallSeconds s while downloading $($Name); trying again in $pause s...\" }",
      "    else { Write-Output \"$($Tag)The download of $($Name) broke off ($detail); trying again in $pause s...\" }",
      "    Start-Sleep -Seconds $pause",
      "  }",
      "}",
  });
}

// The call that downloads a release asset, checks it and reports as `tag`.
std::string SaveAssetLine(const std::string& path_var, const std::string& tag) {
  return JoinLines({
      "Save-Download -Url $asset.browser_download_url -Path " + path_var + " -Name $asset.name -Size $asset.size -Digest $asset.digest -Tag '" + tag + "' -UserAgent 'BrackenmooreRecomp-Setup'",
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
  return PrologueLines() + DownloadFunctionText() +
         ReleaseAssetLines(api_url, asset_pattern, "No matching Windows x64 archive found in " + tool + " release.") +
         JoinLines({
             "$zipPath = " + Quoted(zip_path),
             "$destDir = " + Quoted(dest_dir),
         }) +
         SaveAssetLine("$zipPath", "[TOOLS] ") +
         JoinLines({"Write-Output '[TOOLS] Extracting " + tool + "...'"}) +
         UnpackLines() +
         JoinLines({"exit 0"});
}

std::string BuildVsBuildToolsScript(const std::string& bootstrapper_url,
                                    const std::string& exe_path) {
  return PrologueLines() + DownloadFunctionText() +
         JoinLines({
             "$exePath = " + Quoted(exe_path),
             "$url = '" + bootstrapper_url + "'",
         }) +
         JoinLines({"Save-Download -Url $url -Path $exePath -Name 'vs_buildtools.exe' -Tag '[TOOLS] ' -NoDigest"}) +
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
  return PrologueLines() + DownloadFunctionText() +
         ReleaseAssetLines(api_base + kLlvmLatestReleasePath, "^LLVM-.*-win64\\.exe$",
                           "No LLVM win64 installer found in latest GitHub release.") +
         JoinLines({
             "$exePath = " + Quoted(exe_path),
         }) +
         SaveAssetLine("$exePath", "[TOOLS] ") +
         JoinLines({
             "Write-Output '[TOOLS] Running LLVM silent installer (UAC prompt may appear)...'",
             "$p = Start-Process -FilePath $exePath -ArgumentList @('/S') -Wait -PassThru",
             "Remove-Item -LiteralPath $exePath -Force -ErrorAction SilentlyContinue",
             "if ($p.ExitCode -ne 0) { exit $p.ExitCode }",
             "exit 0",
         });
}


std::string DownloadFunctionText() { return DownloadFunctionLinesText(); }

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
  return PrologueLines() + DownloadFunctionText() +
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
         SaveAssetLine("$zipPath", "[SDK] ") +
         JoinLines({"Write-Output '[SDK] Extracting Corvane SDK archive...'"}) +
         UnpackLines() +
         JoinLines({
             "Write-Output '[SDK] Corvane SDK download and extraction complete.'",
             "exit 0",
         });
}

// clang-format on

}  // namespace brackenmoore
