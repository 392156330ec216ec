/*
 * Pins the text of the generated PowerShell scripts without running any of them. The small helpers
 * for quoting, narrowing paths and converting line ends are checked on their own, and each script
 * builder is then compared with a complete expected script, so a changed word, order or line end
 * fails the test. The expected side calls DownloadFunctionText() for the part the scripts share,
 * which means an edit to that function does not disturb the comparisons; its content is looked at
 * in the last test alone. The tests share no state and can run in any order.
 */
#include "toolchain/powershell_script_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "assets/text_encoding.h"

namespace brackenmoore {
namespace {

// Ends every line with LF, the last one too, so Lines({"a", "b"}) is "a\nb\n" and blocks can be
// joined around DownloadFunctionText() without a separator. The builders return LF text; CR is
// added only by ToScriptFileBytes.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

// Inside PowerShell single quotes an apostrophe is written as two, and backslash, $, backtick and
// double quote mean themselves. An existing pair is not taken as already escaped: a''b becomes
// a''''b. The function must therefore be applied exactly once to a value.
TEST(PowerShellScriptTextTest, EscapeDoublesApostrophesOnly) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"it's", "it''s"}, {"a''b", "a''''b"},
      {"'", "''"},       {"C:\\Temp \"x\" $y `z", "C:\\Temp \"x\" $y `z"},
      {"", ""},          {"\x92\xe2\x80\x99", "\x92\xe2\x80\x99"},  // other bytes are left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EscapePowerShellSingleQuoted(c.text), c.escaped);
  }
}

// U+201B is absent from the sample because Windows-1252 has no such character. Each of the other
// three is doubled as itself, not turned into an ASCII apostrophe.
TEST(PowerShellScriptTextTest, ScriptPathsDoubleTypographicQuotesOnly) {
  // PowerShell ends a single-quoted string at U+2018..U+201B too; the ASCII
  // apostrophe is left to EscapePowerShellSingleQuoted, and the typographic
  // double quotes do not end such a string. (Characters of Windows-1252, so
  // that the ANSI code page of a Western Windows can hold them all.)
  const auto path = [](const char* utf8) { return assets::Utf8ToPath(utf8); };
  const std::optional<std::string> narrow =
      NarrowScriptPath(path("C:/O'Neil \u2018a\u2019 \u201Ab \u201Cc\u201D \u00e9"));
  // The result is empty when the code page cannot hold the path; stopping here keeps the
  // dereference below valid.
  ASSERT_TRUE(narrow.has_value());
  // The expected path takes the same conversion to the code page, so no byte values are fixed here
  // and only the doubling is compared.
  EXPECT_EQ(*narrow,
            *assets::PathToNarrow(
                path("C:/O'Neil \u2018\u2018a\u2019\u2019 \u201A\u201Ab \u201Cc\u201D \u00e9")));
  EXPECT_EQ(NarrowScriptPath(path("")), std::string());
}

// Each LF gains one CR and nothing is added at the end: the six characters of the first input
// become nine bytes. The result starts with the text itself, so PowerShell 5.1 reads the file in
// the ANSI code page, the one script paths are narrowed to.
TEST(PowerShellScriptTextTest, FileBytesUseCrLfWithoutByteOrderMark) {
  EXPECT_EQ(ToScriptFileBytes("a\nb\n\nc"), "a\r\nb\r\n\r\nc");
  EXPECT_EQ(ToScriptFileBytes(""), "");
  EXPECT_EQ(ToScriptFileBytes("\n"), "\r\n");
}

// The order of the lines is the point of this test: Save-Download receives the release's digest
// before tar or Expand-Archive touches the archive, and 'Stop' makes a failing cmdlet end the
// script before the steps after it.
TEST(PowerShellScriptTextTest, PortableToolScriptChecksTheDigestBetweenDownloadAndUnpacking) {
  // The address and name pattern come from the constants, while the expected text spells them out,
  // so a changed constant fails here as well.
  const std::string script = BuildPortableToolScript(
      kPortableCmakeRelease.tool, std::string(kGitHubApiBase) + kPortableCmakeRelease.release_path,
      kPortableCmakeRelease.asset_pattern, R"ps(C:\Users\o'neil\Temp\brackenmoore_cmake.zip)ps",
      R"ps(C:\Users\o'neil\it's\tools\cmake)ps");
  // 'Stop' does not react to the exit code of a native program, hence the explicit $LASTEXITCODE
  // test after tar. If tar fails, Expand-Archive unpacks the same file and the code is set back to
  // 0, so that tar's failure does not outlive a successful fallback. Escaping $destDir keeps
  // brackets in a folder name from acting as wildcards. The archive is deleted only after one of
  // the two ways has finished.
  EXPECT_EQ(
      script,
      Lines({
          R"ps($ErrorActionPreference = 'Stop')ps",
          R"ps($ProgressPreference = 'SilentlyContinue')ps",
      }) + DownloadFunctionText() +
      Lines({
          R"ps($headers = @{ 'User-Agent' = 'BrackenmooreRecomp-Setup' })ps",
          R"ps($release = Invoke-RestMethod -Uri 'https://api.github.com/repos/Kitware/CMake/releases/latest' -Headers $headers -TimeoutSec 30)ps",
          R"ps($asset = $release.assets | Where-Object { $_.name -match '^cmake-.*-windows-x86_64\.zip$' } | Select-Object -First 1)ps",
          R"ps(if (-not $asset) { throw 'No matching Windows x64 archive found in cmake release.' })ps",
          R"ps(Write-Output "[TOOLS] Downloading $($asset.name)...")ps",
          R"ps($zipPath = 'C:\Users\o''neil\Temp\brackenmoore_cmake.zip')ps",
          R"ps($destDir = 'C:\Users\o''neil\it''s\tools\cmake')ps",
          R"ps(Save-Download -Url $asset.browser_download_url -Path $zipPath -Name $asset.name -Size $asset.size -Digest $asset.digest -Tag '[TOOLS] ' -UserAgent 'BrackenmooreRecomp-Setup')ps",
          R"ps(Write-Output '[TOOLS] Extracting cmake...')ps",
          R"ps(if (Get-Command tar.exe -ErrorAction SilentlyContinue) {)ps",
          R"ps(  & tar.exe -xmf $zipPath -C $destDir)ps",
          R"ps(  if ($LASTEXITCODE -ne 0) {)ps",
          R"ps(    Expand-Archive -LiteralPath $zipPath -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($destDir)) -Force)ps",
          R"ps(    $global:LASTEXITCODE = 0)ps",
          R"ps(  })ps",
          R"ps(} else {)ps",
          R"ps(  Expand-Archive -LiteralPath $zipPath -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($destDir)) -Force)ps",
          R"ps(})ps",
          R"ps(Remove-Item -LiteralPath $zipPath -Force -ErrorAction SilentlyContinue)ps",
          R"ps(exit 0)ps",
      }));
}

// No release data is queried here, so there is no digest to compare and the signature check takes
// that place; it has to stand between the download and Start-Process. Both conditions are needed:
// a valid status and the organisation in the subject. The pattern wants the whole field, so
// "O=Microsoft Corporation, L=Redmond" matches and "O=Microsoft Corporation Ltd" does not.
TEST(PowerShellScriptTextTest, VsBuildToolsScriptRunsOnlyAMicrosoftSignedBootstrapper) {
  // Exit code 3010 means success with a restart pending, so it ends the script with 0 like a plain
  // success, while a code such as 5 is passed on unchanged. -PassThru is what gives $p its
  // ExitCode, and the installer file is removed before the code is judged.
  EXPECT_EQ(
      BuildVsBuildToolsScript(kVsBuildToolsBootstrapperUrl,
                              R"ps(C:\Temp\o'neil\vs_buildtools.exe)ps"),
      Lines({
          R"ps($ErrorActionPreference = 'Stop')ps",
          R"ps($ProgressPreference = 'SilentlyContinue')ps",
      }) + DownloadFunctionText() +
      Lines({
          R"ps($exePath = 'C:\Temp\o''neil\vs_buildtools.exe')ps",
          R"ps($url = 'https://aka.ms/vs/17/release/vs_buildtools.exe')ps",
          R"ps(Save-Download -Url $url -Path $exePath -Name 'vs_buildtools.exe' -Tag '[TOOLS] ' -NoDigest)ps",
          R"ps($signature = Get-AuthenticodeSignature -LiteralPath $exePath)ps",
          R"ps($signedByMicrosoft = ($signature.Status -eq 'Valid') -and ($signature.SignerCertificate.Subject -match '(^|,\s*)O=Microsoft Corporation(,|$)'))ps",
          R"ps(if (-not $signedByMicrosoft) { throw 'The Visual Studio Build Tools bootstrapper is not signed by Microsoft.' })ps",
          R"ps(Write-Output '[TOOLS] Launching Visual Studio Build Tools installer (UAC prompt may appear)...')ps",
          R"ps($args = @('--passive','--wait','--norestart','--nocache','--add','Microsoft.VisualStudio.Workload.VCTools','--add','Microsoft.VisualStudio.Component.VC.CMake.Project','--includeRecommended'))ps",
          R"ps($p = Start-Process -FilePath $exePath -ArgumentList $args -Wait -PassThru)ps",
          R"ps(Remove-Item -LiteralPath $exePath -Force -ErrorAction SilentlyContinue)ps",
          R"ps(Write-Output "[TOOLS] Visual Studio Build Tools exited with code $($p.ExitCode).")ps",
          R"ps(if ($p.ExitCode -ne 0 -and $p.ExitCode -ne 3010) { exit $p.ExitCode })ps",
          R"ps(exit 0)ps",
      }));
}

// This builder takes only the API base and adds the release path itself, whereas
// BuildPortableToolScript is handed the full address. Every nonzero exit code of the installer is
// passed on, 3010 included, unlike in the Build Tools script.
TEST(PowerShellScriptTextTest, LlvmInstallerScriptChecksTheDigestBeforeRunningTheInstaller) {
  EXPECT_EQ(
      BuildLlvmInstallerScript(kGitHubApiBase, R"ps(C:\Temp\it's\LLVM-win64.exe)ps"),
      Lines({
          R"ps($ErrorActionPreference = 'Stop')ps",
          R"ps($ProgressPreference = 'SilentlyContinue')ps",
      }) + DownloadFunctionText() +
      Lines({
          R"ps($headers = @{ 'User-Agent' = 'BrackenmooreRecomp-Setup' })ps",
          R"ps($release = Invoke-RestMethod -Uri 'https://api.github.com/repos/llvm/llvm-project/releases/latest' -Headers $headers -TimeoutSec 30)ps",
          R"ps($asset = $release.assets | Where-Object { $_.name -match '^LLVM-.*-win64\.exe$' } | Select-Object -First 1)ps",
          R"ps(if (-not $asset) { throw 'No LLVM win64 installer found in latest GitHub release.' })ps",
          R"ps(Write-Output "[TOOLS] Downloading $($asset.name)...")ps",
          R"ps($exePath = 'C:\Temp\it''s\LLVM-win64.exe')ps",
          R"ps(Save-Download -Url $asset.browser_download_url -Path $exePath -Name $asset.name -Size $asset.size -Digest $asset.digest -Tag '[TOOLS] ' -UserAgent 'BrackenmooreRecomp-Setup')ps",
          R"ps(Write-Output '[TOOLS] Running LLVM silent installer (UAC prompt may appear)...')ps",
          R"ps($p = Start-Process -FilePath $exePath -ArgumentList @('/S') -Wait -PassThru)ps",
          R"ps(Remove-Item -LiteralPath $exePath -Force -ErrorAction SilentlyContinue)ps",
          R"ps(if ($p.ExitCode -ne 0) { exit $p.ExitCode })ps",
          R"ps(exit 0)ps",
      }));
}

// The three addresses are tried in order until a release with assets turns up; the empty catch
// lets a failed query fall through to the next one. "darwin" has to be excluded because it
// contains "win". The second filter drops only the amd64|x64 condition, so a Windows archive whose
// name states no architecture is still accepted when the first filter finds nothing.
TEST(PowerShellScriptTextTest, CorvaneSdkScriptChecksTheDigestBeforeUnpacking) {
  // These are ordinary literals, so backslashes are doubled: "C:\\Temp" reaches the script as
  // C:\Temp.
  const std::string script = BuildCorvaneSdkScript(
      kGitHubApiBase, "C:\\Temp\\corvane-sdk-win-amd64.zip", "D:\\Ann's games\\sdk");
  // Only "\n" ends a script line; several long lines are spread over adjacent literals. The size
  // shown is in units of 1048576 bytes with one decimal, so 1572864 bytes print as 1.5 MB.
  EXPECT_EQ(
      script,
      "$ErrorActionPreference = 'Stop'\n"
      "$ProgressPreference = 'SilentlyContinue'\n" +
          DownloadFunctionText() +
          "$headers = @{ 'User-Agent' = 'BrackenmooreRecomp-Setup' }\n"
      "$urls = @(\n"
      "  'https://api.github.com/repos/corvane/corvane-sdk/releases/tags/v0.12.0',\n"
      "  'https://api.github.com/repos/corvane/corvane-sdk/releases/tags/0.12.0',\n"
      "  'https://api.github.com/repos/corvane/corvane-sdk/releases/latest'\n"
      ")\n"
      "$release = $null\n"
      "foreach ($u in $urls) {\n"
      "  try {\n"
      "    Write-Output \"[SDK] Querying $u ...\"\n"
      "    $release = Invoke-RestMethod -Uri $u -Headers $headers -TimeoutSec 30\n"
      "    if ($release -and $release.assets) { break }\n"
      "  } catch {}\n"
      "}\n"
      "if (-not $release) { throw 'Could not fetch Corvane release metadata from GitHub.' }\n"
      "$asset = $release.assets | Where-Object { $_.name -match 'win' -and $_.name -notmatch "
      "'darwin' -and ($_.name -match 'amd64|x64') -and $_.name -match '\\.zip$' } | "
      "Select-Object -First 1\n"
      "if (-not $asset) { $asset = $release.assets | Where-Object { $_.name -match 'win' -and "
      "$_.name -notmatch 'darwin' -and $_.name -match '\\.zip$' } | Select-Object -First 1 "
      "}\n"
      "if (-not $asset) { throw 'No Windows x64 ZIP asset found in Corvane GitHub release.' }\n"
      "Write-Output \"[SDK] Downloading $($asset.name) ($([math]::Round($asset.size / 1MB, "
      "1)) MB)...\"\n"
      "$zipPath = 'C:\\Temp\\corvane-sdk-win-amd64.zip'\n"
      "$destDir = 'D:\\Ann''s games\\sdk'\n"
      "Save-Download -Url $asset.browser_download_url -Path $zipPath -Name $asset.name -Size "
      "$asset.size -Digest $asset.digest -Tag '[SDK] ' -UserAgent 'BrackenmooreRecomp-Setup'\n"
      "Write-Output '[SDK] Extracting Corvane SDK archive...'\n"
      "if (Get-Command tar.exe -ErrorAction SilentlyContinue) {\n"
      "  & tar.exe -xmf $zipPath -C $destDir\n"
      "  if ($LASTEXITCODE -ne 0) {\n"
      "    Expand-Archive -LiteralPath $zipPath -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($destDir)) -Force\n"
      "    $global:LASTEXITCODE = 0\n"
      "  }\n"
      "} else {\n"
      "  Expand-Archive -LiteralPath $zipPath -DestinationPath ([System.Management.Automation.WildcardPattern]::Escape($destDir)) -Force\n"
      "}\n"
      "Remove-Item -LiteralPath $zipPath -Force -ErrorAction SilentlyContinue\n"
      "Write-Output '[SDK] Corvane SDK download and extraction complete.'\n"
      "exit 0\n");
}

// What Windows PowerShell 5.1 and the curl.exe of Windows 10 1803 (7.55)
// lack must not appear in the download function.
TEST(PowerShellScriptTextTest, DownloadFunctionUsesNothingNewerThanPowerShell51AndCurl755) {
  // The search is for plain substrings, so a comment or string inside the function that merely
  // mentions one of these words fails too.
  const std::string text = DownloadFunctionText();
  for (const char* newer : {"??", "?.", " && ", " || ", "-Resume", "-SkipHttpErrorCheck",
                            "-ConnectionTimeoutSeconds", "-OperationTimeoutSeconds",
                            "--retry-all-errors", "Invoke-WebRequest", "HttpClient",
                            "ArgumentList.Add", "--etag", "%header{"}) {
    EXPECT_EQ(text.find(newer), std::string::npos) << newer;
  }
  // The no-data limit is one constant, which the environment may override.
  EXPECT_NE(text.find("$downloadStallSeconds = " + std::to_string(kDownloadStallSeconds) + "\n"),
            std::string::npos);
  // The script must read the same variable name that the C++ constant holds, or an override would
  // have no effect.
  EXPECT_NE(text.find(std::string("$env:") + kDownloadStallVariable), std::string::npos);
}

}  // namespace
}  // namespace brackenmoore
