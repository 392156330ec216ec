#include "toolchain/powershell_script_text.h"

namespace brackenmoore {

namespace {

constexpr char kScriptPrologue[] =
    "$ErrorActionPreference = 'Stop'\n"
    "$ProgressPreference = 'SilentlyContinue'\n";

constexpr char kGitHubHeaders[] = "$headers = @{ 'User-Agent' = 'BrackenmooreRecomp-Setup' }\n";

// Downloads run through curl.exe when the system has it (Windows 10 and
// later), else through PowerShell's own web request.
std::string DownloadLines(const std::string& path_var, const std::string& url_expr,
                          const std::string& web_request_extra) {
  return "if (Get-Command curl.exe -ErrorAction SilentlyContinue) {\n"
         "  & curl.exe -fL --retry 3 -o " + path_var + " " + url_expr + "\n"
         "  if ($LASTEXITCODE -ne 0) { throw \"curl.exe failed with exit code $LASTEXITCODE\" }\n"
         "} else {\n"
         "  Invoke-WebRequest -Uri " + url_expr + " -OutFile " + path_var + web_request_extra + "\n"
         "}\n";
}

// A downloaded release asset is used only when it matches the SHA-256 digest
// that GitHub's release metadata lists for it. Older releases have no digest;
// their downloads go on unverified, and the log says so.
std::string DigestCheckLines(const std::string& path_var) {
  return "if ($asset.digest -like 'sha256:*') {\n"
         "  $actualHash = (Get-FileHash -Algorithm SHA256 -LiteralPath " + path_var + ").Hash\n"
         "  if ($actualHash -ne $asset.digest.Substring(7)) { throw \"Downloaded file failed its "
         "SHA-256 check: $($asset.name)\" }\n"
         "} else {\n"
         "  Write-Output \"[TOOLS] Could not verify $($asset.name): the release lists no SHA-256 "
         "digest for it.\"\n"
         "}\n";
}

}  // namespace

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

std::string BuildPortableToolScript(const std::string& tool, const std::string& api_url,
                                    const std::string& asset_pattern,
                                    const std::string& zip_path, const std::string& dest_dir) {
  std::string script = kScriptPrologue;
  script += kGitHubHeaders;
  script += "$release = Invoke-RestMethod -Uri '" + api_url + "' -Headers $headers -TimeoutSec 30\n";
  script += "$asset = $release.assets | Where-Object { $_.name -match '" + asset_pattern +
            "' } | Select-Object -First 1\n";
  script += "if (-not $asset) { throw 'No matching Windows x64 archive found in " + tool +
            " release.' }\n";
  script += "Write-Output \"[TOOLS] Downloading $($asset.name)...\"\n";
  script += "$zipPath = '" + EscapePowerShellSingleQuoted(zip_path) + "'\n";
  script += "$destDir = '" + EscapePowerShellSingleQuoted(dest_dir) + "'\n";
  script += DownloadLines("$zipPath", "$asset.browser_download_url", " -Headers $headers");
  script += DigestCheckLines("$zipPath");
  script += "Write-Output '[TOOLS] Extracting " + tool + "...'\n";
  script +=
      "if (Get-Command tar.exe -ErrorAction SilentlyContinue) {\n"
      "  & tar.exe -xmf $zipPath -C $destDir\n"
      "  if ($LASTEXITCODE -ne 0) {\n"
      "    Expand-Archive -Path $zipPath -DestinationPath $destDir -Force\n"
      "    $global:LASTEXITCODE = 0\n"
      "  }\n"
      "} else {\n"
      "  Expand-Archive -Path $zipPath -DestinationPath $destDir -Force\n"
      "}\n"
      "Remove-Item -Path $zipPath -Force -ErrorAction SilentlyContinue\n"
      "exit 0\n";
  return script;
}

std::string BuildVsBuildToolsScript(const std::string& exe_path) {
  std::string script = kScriptPrologue;
  script += "$exePath = '" + EscapePowerShellSingleQuoted(exe_path) + "'\n";
  script += "$url = '" + std::string(kVsBuildToolsBootstrapperUrl) + "'\n";
  script += DownloadLines("$exePath", "$url", "");
  // Nothing downloaded runs with the user's elevation unless Microsoft signed it.
  script +=
      "$signature = Get-AuthenticodeSignature -LiteralPath $exePath\n"
      "$signedByMicrosoft = ($signature.Status -eq 'Valid') -and "
      "($signature.SignerCertificate.Subject -match '(^|,\\s*)O=Microsoft Corporation(,|$)')\n"
      "if (-not $signedByMicrosoft) { throw 'The Visual Studio Build Tools bootstrapper is not "
      "signed by Microsoft.' }\n";
  script +=
      "Write-Output '[TOOLS] Launching Visual Studio Build Tools installer (UAC prompt may "
      "appear)...'\n"
      "$args = @('--passive','--wait','--norestart','--nocache','--add',"
      "'Microsoft.VisualStudio.Workload.VCTools','--add',"
      "'Microsoft.VisualStudio.Component.VC.CMake.Project','--includeRecommended')\n"
      "$p = Start-Process -FilePath $exePath -ArgumentList $args -Wait -PassThru\n"
      "Remove-Item -Path $exePath -Force -ErrorAction SilentlyContinue\n"
      "Write-Output \"[TOOLS] Visual Studio Build Tools exited with code $($p.ExitCode).\"\n"
      "if ($p.ExitCode -ne 0 -and $p.ExitCode -ne 3010) { exit $p.ExitCode }\n"
      "exit 0\n";
  return script;
}

std::string BuildLlvmInstallerScript(const std::string& exe_path) {
  std::string script = kScriptPrologue;
  script += kGitHubHeaders;
  script += "$release = Invoke-RestMethod -Uri '" + std::string(kGitHubApiBase) +
            kLlvmLatestReleasePath + "' -Headers $headers -TimeoutSec 30\n";
  script +=
      "$asset = $release.assets | Where-Object { $_.name -match '^LLVM-.*-win64\\.exe$' } | "
      "Select-Object -First 1\n"
      "if (-not $asset) { throw 'No LLVM win64 installer found in latest GitHub release.' }\n"
      "Write-Output \"[TOOLS] Downloading $($asset.name)...\"\n";
  script += "$exePath = '" + EscapePowerShellSingleQuoted(exe_path) + "'\n";
  script += DownloadLines("$exePath", "$asset.browser_download_url", " -Headers $headers");
  script += DigestCheckLines("$exePath");
  script +=
      "Write-Output '[TOOLS] Running LLVM silent installer (UAC prompt may appear)...'\n"
      "$p = Start-Process -FilePath $exePath -ArgumentList @('/S') -Wait -PassThru\n"
      "Remove-Item -Path $exePath -Force -ErrorAction SilentlyContinue\n"
      "if ($p.ExitCode -ne 0) { exit $p.ExitCode }\n"
      "exit 0\n";
  return script;
}

}  // namespace brackenmoore
