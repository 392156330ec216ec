#include "build/sdk_acquisition.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/temp_folder.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

void MakeSdk(const fs::path& root, bool with_package = true) {
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "corvane.exe") << "MZ";
  if (with_package) {
    fs::create_directories(root / "lib" / "cmake" / "corvane");
    std::ofstream(root / "lib" / "cmake" / "corvane" / "corvaneConfig.cmake") << "# corvane";
  }
}

TEST(SdkAcquisitionTest, FindsTheRootDirectlyOrOneLevelDown) {
  TempFolder temp;
  const fs::path direct = temp.path() / "direct";
  MakeSdk(direct);
  const fs::path nested = temp.path() / "nested";
  fs::create_directories(nested / "a-file-first");
  std::ofstream(nested / "readme.txt") << "x";
  MakeSdk(nested / "corvane-sdk-0.12.0-win-amd64");
  const fs::path two_down = temp.path() / "two";
  MakeSdk(two_down / "a" / "b");
  const fs::path no_package = temp.path() / "no-package";
  MakeSdk(no_package, false);
  const fs::path exe_is_folder = temp.path() / "folder-exe";
  MakeSdk(exe_is_folder);
  fs::remove(exe_is_folder / "bin" / "corvane.exe");
  fs::create_directories(exe_is_folder / "bin" / "corvane.exe");

  EXPECT_TRUE(IsCorvaneSdkRoot(direct));
  EXPECT_EQ(FindCorvaneSdkRoot(direct), direct);
  EXPECT_FALSE(IsCorvaneSdkRoot(nested));
  EXPECT_EQ(FindCorvaneSdkRoot(nested), nested / "corvane-sdk-0.12.0-win-amd64");
  EXPECT_EQ(FindCorvaneSdkRoot(two_down), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(no_package));
  EXPECT_EQ(FindCorvaneSdkRoot(no_package), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(exe_is_folder));
  EXPECT_EQ(FindCorvaneSdkRoot(temp.path() / "missing"), std::nullopt);
  EXPECT_FALSE(IsCorvaneSdkRoot(fs::path()));
  EXPECT_EQ(FindCorvaneSdkRoot(fs::path()), std::nullopt);
}

TEST(SdkAcquisitionTest, DownloadScriptText) {
  const std::string script =
      CorvaneSdkDownloadScript("C:\\Temp\\corvane-sdk-win-amd64.zip", "D:\\Ann''s games\\sdk");
  EXPECT_EQ(script,
            "$ErrorActionPreference = 'Stop'\n"
            "$ProgressPreference = 'SilentlyContinue'\n"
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
            "$asset = $release.assets | Where-Object { $_.name -match 'win' -and ($_.name -match "
            "'amd64|x64') -and $_.name -match '\\.zip$' } | Select-Object -First 1\n"
            "if (-not $asset) { $asset = $release.assets | Where-Object { $_.name -match 'win' -and "
            "$_.name -match '\\.zip$' } | Select-Object -First 1 }\n"
            "if (-not $asset) { throw 'No Windows x64 ZIP asset found in Corvane GitHub release.' }\n"
            "Write-Output \"[SDK] Downloading $($asset.name) ($([math]::Round($asset.size / 1MB, "
            "1)) MB)...\"\n"
            "$zipPath = 'C:\\Temp\\corvane-sdk-win-amd64.zip'\n"
            "$destDir = 'D:\\Ann''s games\\sdk'\n"
            "if (Get-Command curl.exe -ErrorAction SilentlyContinue) {\n"
            "  & curl.exe -fL --retry 3 -o $zipPath $asset.browser_download_url\n"
            "  if ($LASTEXITCODE -ne 0) { throw \"curl.exe failed with exit code $LASTEXITCODE\" }\n"
            "} else {\n"
            "  Invoke-WebRequest -Uri $asset.browser_download_url -OutFile $zipPath -Headers "
            "$headers\n"
            "}\n"
            "if ($asset.digest -like 'sha256:*') {\n"
            "  $actualHash = (Get-FileHash -Algorithm SHA256 -LiteralPath $zipPath).Hash\n"
            "  if ($actualHash -ne $asset.digest.Substring(7)) { throw \"Downloaded file failed "
            "its SHA-256 check: $($asset.name)\" }\n"
            "} else {\n"
            "  Write-Output \"[SDK] Could not verify $($asset.name): the release lists no "
            "SHA-256 digest for it.\"\n"
            "}\n"
            "Write-Output '[SDK] Extracting Corvane SDK archive...'\n"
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
            "Write-Output '[SDK] Corvane SDK download and extraction complete.'\n"
            "exit 0\n");
}

}  // namespace
}  // namespace brackenmoore
