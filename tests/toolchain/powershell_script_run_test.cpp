// Every generated download script, run by real PowerShell 7 (pwsh) against a
// local stand-in for GitHub's release API. The script text is built exactly as
// the program builds it and written the same way (CR LF, no byte-order mark);
// pwsh runs it with the program's command line. The installer scripts run
// through a wrapper that stands in for the two Windows-only pieces
// (Get-AuthenticodeSignature and starting the downloaded installer) and then
// runs the generated script unchanged.
//
// Process exit codes on Linux keep only their low 8 bits, so the exit codes
// that a script passes on are below 256 here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "doubles/release_server.h"
#include "fixtures/temp_folder.h"
#include "toolchain/powershell_script_runner.h"
#include "toolchain/powershell_script_text.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;
using doubles::AssetDigest;
using doubles::AssetServing;
using doubles::ReleaseAsset;
using doubles::ReleaseServer;
using doubles::ServedRequest;
using doubles::ServerRoute;
using script_run::DownloadTools;
using script_run::ScriptRun;
using script_run::SignatureStandIn;
using script_run::TarTool;

// What the scripts must send with release queries. Downloads carry it on the Invoke-WebRequest
// path; curl.exe sends its own name instead.
constexpr char kUserAgent[] = "BrackenmooreRecomp-Setup";
// Ends in a slash because a release such as "tags/v0.12.0" or "latest" is appended to it, both for
// the server's routes and for the requests the tests expect.
constexpr char kSdkReleases[] = "/repos/corvane/corvane-sdk/releases/";
constexpr char kBootstrapperPath[] = "/vs/17/release/vs_buildtools.exe";
// The signer that VsRunTest expects to be accepted. Its cases vary the common name and the
// organization separately, which is why the whole subject is spelled out.
constexpr char kMicrosoftSubject[] =
    "CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, S=Washington, C=US";

// One run's folders. Only `work` is the world the script may change: it holds
// the temporary folder (script and download) and the destination; the
// download tools, the server's files and the stand-ins' records live beside it.
struct RunFolders {
  // Either name may contain slashes, as in "Games [PC]/Temp"; the missing parents are created too.
  // It must not begin with one: appending an absolute path to `work` would discard `work`, and the
  // folders would be made outside the test's own tree.
  explicit RunFolders(const std::string& temp_name = "Temp", const std::string& dest_name = "dest")
      : bin(root.path() / "bin"),
        server(root.path() / "server"),
        harness(root.path() / "harness"),
        work(root.path() / "work"),
        temp(work / temp_name),
        dest(work / dest_name) {
    // `work` comes into being as the parent of `temp` and `dest`, so at the start it holds nothing
    // else. The tests compare its full content after a run, so an extra folder made in it here
    // would fail them.
    for (const fs::path& folder : {server, harness, temp, dest}) fs::create_directories(folder);
  }

  // Members are initialized in the order of their declaration, whatever the constructor's list
  // says. `root` has to stay ahead of the paths built from it, and `work` ahead of `temp` and
  // `dest`, or they would be built from objects that do not exist yet.
  fixtures::TempFolder root{"bm-pwsh-"};
  fs::path bin, server, harness, work, temp, dest;
};

// What a test may examine once a run is over. Requests and answers are taken out of the server and
// kept here, because the server itself ends with Run.
struct Outcome {
  bool started = false;  // the server ran; otherwise `run` says why not
  // Known only once the server runs, so a test that expects a URL in the output builds that text
  // from here.
  std::string base_url;
  ScriptRun run;
  std::vector<ServedRequest> requests;
  // Body bytes per answer, summed by DownloadRunTest to tell a resumed download from a repeated
  // one.
  std::vector<doubles::SentAnswer> answers;
};

// Starts the server, places the tools, writes `script_of(base_url)` to
// `script_file` and runs `run_file` (the script itself or a wrapper around it).
template <typename ScriptOf>
Outcome Run(const RunFolders& folders, const std::vector<ServerRoute>& routes,
            const DownloadTools& tools, const fs::path& script_file, ScriptOf script_of,
            const fs::path& working_dir, const fs::path& run_file) {
  Outcome outcome;
  // Local to this call: it serves for as long as the script runs and goes when the function
  // returns.
  ReleaseServer server(folders.server, routes);
  // An empty address means that the server did not start. Its error becomes the first output line,
  // where the tests' ASSERT_TRUE(outcome.started) picks it up with lines.at(0); without that line,
  // building the message would itself throw.
  if (server.base_url().empty()) {
    outcome.run.lines.push_back(server.error());
    return outcome;
  }
  outcome.started = true;
  outcome.base_url = server.base_url();
  script_run::PlaceDownloadTools(folders.bin, tools);
  // The script text contains the server's address, so the server has to be up before the text can
  // be built. For the installers `run_file` is a wrapper that was written earlier and refers to
  // this script by path; it runs after this line, when the script is there.
  script_run::WriteScriptFile(script_file, script_of(server.base_url()));
  outcome.run = script_run::RunPwshFile(run_file, working_dir, folders.bin);
  // Read after the script has ended, so that the last download is in the lists too.
  outcome.requests = server.Requests();
  outcome.answers = server.Answers();
  return outcome;
}

// The lines that begin with `tag`, without those of a download's further
// tries ("...; trying again in 2 s...", "Resuming <file> after ..."), which
// DownloadRunTest checks.
std::vector<std::string> FirstTryLines(const ScriptRun& run, std::string_view tag) {
  // Lets one list of expected lines serve both for a download that works at once and for one tried
  // three times: "[TOOLS] Downloading ..." stays, the lines about tries two and three go. Order is
  // kept.
  std::vector<std::string> lines;
  for (const std::string& line : script_run::TaggedLines(run, tag)) {
    if (line.find("; trying again in ") != std::string::npos) continue;
    // rfind with position 0 looks at the start of the line and nowhere else, so it is a test for a
    // prefix.
    if (line.rfind(std::string(tag) + "Resuming ", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// What a download that broke off keeps for the next try or run.
void EraseKeptPartial(std::set<std::string>& entries, const std::string& download) {
  // Erasing a name that is not in the set does nothing, so after a failed run these files may
  // exist but need not.
  entries.erase(download + ".partial");
  entries.erase(download + ".partial.etag");
}

// Every test path is representable; value() throws, failing the test, if not.
std::string Narrow(const fs::path& path) { return NarrowScriptPath(path).value(); }

// As DownloadPortableTool: the archive in the temporary folder, the script run
// in the destination.
Outcome RunPortableTool(const RunFolders& folders, const PortableToolRelease& release,
                        const std::vector<ServerRoute>& routes, const DownloadTools& tools) {
  // The tests spell the same names out in their expected files, "brackenmoore_install_cmake.ps1"
  // and "brackenmoore_cmake.zip" for CMake, so a change has to be made in both places.
  const fs::path script =
      folders.temp / ("brackenmoore_install_" + std::string(release.tool) + ".ps1");
  const fs::path zip = folders.temp / ("brackenmoore_" + std::string(release.tool) + ".zip");
  // The lambda refers to local variables; Run calls it before it returns, while they still exist.
  // The archive gets the local name `zip`, whatever the asset is called.
  return Run(
      folders, routes, tools, script,
      [&](const std::string& base) {
        return BuildPortableToolScript(release.tool, base + release.release_path,
                                       release.asset_pattern, Narrow(zip), Narrow(folders.dest));
      },
      folders.dest, script);
}

// As DownloadCorvaneSdk.
Outcome RunSdkDownload(const RunFolders& folders, const std::vector<ServerRoute>& routes,
                       const DownloadTools& tools) {
  const fs::path script = folders.temp / "brackenmoore_fetch_corvane.ps1";
  // One fixed local name for any asset: "corvane-sdk-0.12.0-win-arm64.zip" is saved under this
  // name as well.
  const fs::path zip = folders.temp / "corvane-sdk-win-amd64.zip";
  return Run(
      folders, routes, tools, script,
      [&](const std::string& base) {
        // Only the base address is passed in. The script itself adds the release paths and tries
        // them in turn, unlike the portable tools, whose one release URL comes complete.
        return BuildCorvaneSdkScript(base, Narrow(zip), Narrow(folders.dest));
      },
      folders.dest, script);
}

// As InstallLlvmClang and InstallVsBuildTools: the download in the temporary
// folder, which is also the working folder; run through the stand-in wrapper.
template <typename ScriptOf>
Outcome RunInstaller(const RunFolders& folders, const std::string& script_name,
                     const std::vector<ServerRoute>& routes, const DownloadTools& tools,
                     const SignatureStandIn& signature, ScriptOf script_of) {
  const fs::path script = folders.temp / script_name;
  const fs::path wrapper = folders.harness / "run.ps1";
  // The wrapper is given the script's path, not its text, so it can be written before the script
  // exists. Run then writes the script and starts the wrapper in its place.
  script_run::WriteScriptFile(
      wrapper, script_run::StandInWrapper(script, folders.harness / "calls.txt",
                                          folders.harness / "installer.ps1", signature));
  return Run(folders, routes, tools, script, script_of, folders.temp, wrapper);
}

Outcome RunLlvmInstaller(const RunFolders& folders, const std::vector<ServerRoute>& routes,
                         const DownloadTools& tools) {
  const fs::path exe = folders.temp / "LLVM-win64.exe";
  return RunInstaller(
      folders, "brackenmoore_install_llvm.ps1", routes, tools, {},
      [&](const std::string& base) { return BuildLlvmInstallerScript(base, Narrow(exe)); });
}

Outcome RunVsInstaller(const RunFolders& folders, const std::vector<ServerRoute>& routes,
                       const DownloadTools& tools, const SignatureStandIn& signature) {
  const fs::path exe = folders.temp / "vs_buildtools.exe";
  return RunInstaller(folders, "brackenmoore_install_vsbt.ps1", routes, tools, signature,
                      [&](const std::string& base) {
                        // This script takes the complete download URL, as there is no release to
                        // query first.
                        return BuildVsBuildToolsScript(base + kBootstrapperPath, Narrow(exe));
                      });
}

// --- release assets ----------------------------------------------------------

// A ZIP whose content sits in one top folder named after the archive, so the
// unpacked files show which asset was taken.
ReleaseAsset CmakeZip(const std::string& stem) {
  // The stem is both file name and top folder: "cmake-3.31.6-windows-x86_64.zip" unpacks to
  // "cmake-3.31.6-windows-x86_64/bin/cmake.exe". Had a script taken the arm64 archive, the paths
  // would differ and the test would fail.
  return {.name = stem + ".zip",
          .zip_entries = {{stem + "/bin/cmake.exe", "cmake " + stem},
                          {stem + "/share/cmake-3.31/Modules/CMake.cmake", "# " + stem}}};
}
std::set<std::string> CmakeFiles(const std::string& stem) {
  // Has to name the same files as CmakeZip. Folders are left out, since WithParentFolders adds
  // them to the expected set.
  return {stem + "/bin/cmake.exe", stem + "/share/cmake-3.31/Modules/CMake.cmake"};
}

// Ninja's archive holds ninja.exe at its top.
ReleaseAsset NinjaZip(const std::string& name) {
  // ninja.exe lands at the same path whichever archive is taken, so here it is the list of
  // requested downloads that shows the choice.
  return {.name = name, .zip_entries = {{"ninja.exe", "ninja from " + name}}};
}

ReleaseAsset SdkZip(const std::string& name) {
  // Cuts the last four characters by count, not by looking for ".zip", so a name ending in ".ZIP"
  // gives its stem too. SdkFiles cuts the same way, and the two must agree.
  const std::string stem = name.substr(0, name.size() - 4);
  return {.name = name,
          .zip_entries = {{stem + "/bin/corvane.exe", "corvane from " + name},
                          {stem + "/lib/cmake/corvane/corvaneConfig.cmake", "# " + name}}};
}
std::set<std::string> SdkFiles(const std::string& name) {
  const std::string stem = name.substr(0, name.size() - 4);
  return {stem + "/bin/corvane.exe", stem + "/lib/cmake/corvane/corvaneConfig.cmake"};
}

ReleaseAsset Text(const std::string& name, const std::string& text = "not this one") {
  return {.name = name, .text = text};
}

ReleaseAsset With(ReleaseAsset asset, AssetDigest digest,
                  AssetServing serving = AssetServing::kOk) {
  // `asset` is a copy, so the caller's own asset keeps its digest and serving; the returned one
  // carries the change.
  asset.digest = digest;
  asset.serving = serving;
  return asset;
}

constexpr char kCmakeStem[] = "cmake-3.31.6-windows-x86_64";
constexpr char kNinjaZip[] = "ninja-win.zip";

// The Windows x64 archive among others, and a later one that matches too.
std::vector<ReleaseAsset> CmakeAssets(AssetDigest digest = AssetDigest::kMatch,
                                      AssetServing serving = AssetServing::kOk) {
  // Near misses surround the right archive: another processor, another file type, another system.
  // The release candidate at the end fits the pattern as well, so the expected download also fixes
  // that the first match in the list wins.
  return {CmakeZip("cmake-3.31.6-windows-arm64"),      Text("cmake-3.31.6-windows-x86_64.msi"),
          Text("cmake-3.31.6-linux-x86_64.tar.gz"),    Text("cmake-3.31.6-SHA-256.txt"),
          With(CmakeZip(kCmakeStem), digest, serving), CmakeZip("cmake-3.31.7-rc1-windows-x86_64")};
}

std::vector<ReleaseAsset> NinjaAssets(AssetDigest digest = AssetDigest::kMatch,
                                      AssetServing serving = AssetServing::kOk) {
  // "ninja-win.zip.sig" comes before the archive and contains its whole name: a pattern not tied
  // to the end of the name would take it. "ninja-winarm64.zip" does the same for a pattern that
  // stops at "ninja-win".
  return {NinjaZip("ninja-linux.zip"), NinjaZip("ninja-winarm64.zip"), Text("ninja-win.zip.sig"),
          With(NinjaZip(kNinjaZip), digest, serving), NinjaZip("ninja-mac.zip")};
}

// Each case of a table is its own test; without pwsh (or curl, bsdtar,
// Python) every one fails with the line that says what to install.
template <typename Case>
class ScriptRunTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string missing;
    // FAIL in SetUp is fatal, so googletest does not go on to the test's body. A missing tool
    // thereby shows as a failure and not as a skipped test.
    if (!script_run::HaveScriptTools(missing)) FAIL() << missing;
  }
};

// --- portable CMake and Ninja --------------------------------------------------

struct PortableToolCase {
  // The table below fills these fields by position, so a new field belongs at the end with a
  // default, or each row has to be changed.
  std::string name;
  PortableToolRelease release;
  std::vector<ReleaseAsset> assets;
  DownloadTools tools;
  // Status of the answer to the release query, not of the download; a download's trouble is set on
  // the asset itself.
  int api_status = 200;
  std::vector<std::string> tool_lines;  // the "[TOOLS] " lines, in order
  // Doubles as the switch for the expected result: an empty set makes the test demand a failing
  // run and look for `error`.
  std::set<std::string> unpacked;       // in the destination; none when the run fails
  std::string error;                    // in the output of a failed run
  // A file appears once per try: a truncated download is listed three times.
  std::vector<std::string> downloads;   // the assets fetched, in order
  // Holds the temporary folder and the tools folder: brackets in a folder
  // name are wildcards to -Path.
  std::string folder = "";
};
// googletest finds this overload through the type's namespace and prints the name in failures;
// without it the struct would appear as raw bytes.
void PrintTo(const PortableToolCase& c, std::ostream* out) { *out << c.name; }

// "<folder>/<name>", or `name` alone.
std::string Below(const std::string& folder, const std::string& name) {
  // Gives "Games [PC]/Temp" for the folder "Games [PC]" and plain "Temp" for none, without a
  // leading slash.
  return folder.empty() ? name : folder + "/" + name;
}

using PortableToolRunTest = ScriptRunTest<PortableToolCase>;

TEST_P(PortableToolRunTest, DownloadsChecksAndUnpacks) {
  const PortableToolCase& c = GetParam();
  // Puts the destination at "tools/cmake" or "tools/ninja" below `work`, with the temporary folder
  // beside "tools"; both sit below the bracketed folder when the case names one.
  RunFolders folders(Below(c.folder, "Temp"), Below(c.folder, std::string("tools/") + c.release.tool));
  const Outcome outcome = RunPortableTool(
      folders, c.release,
      {{.path = c.release.release_path, .status = c.api_status, .assets = c.assets}}, c.tools);
  ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
  const std::string output = script_run::JoinedOutput(outcome.run);
  // From here on a failure message carries the script's whole output.
  SCOPED_TRACE(output);

  if (c.unpacked.empty()) {
    // Any non-zero code will do; the error text is what tells one failure from another.
    EXPECT_NE(outcome.run.exit_code, 0);
    EXPECT_NE(output.find(c.error), std::string::npos) << c.error;
  } else {
    EXPECT_EQ(outcome.run.exit_code, 0);
  }
  EXPECT_EQ(FirstTryLines(outcome.run, "[TOOLS] "), c.tool_lines);

  // Unpacked where detection looks (bin/cmake.exe one folder below
  // <tools>/cmake, ninja.exe directly in <tools>/ninja), and nothing else
  // anywhere but the script and, after a failure, the download that the
  // program deletes.
  const std::string dest = Below(c.folder, std::string("tools/") + c.release.tool);
  const std::string script =
      Below(c.folder, std::string("Temp/brackenmoore_install_") + c.release.tool + ".ps1");
  const std::string zip = Below(c.folder, std::string("Temp/brackenmoore_") + c.release.tool + ".zip");
  // `dest` is expected even after a failed run, since RunFolders made it. WithParentFolders then
  // adds the folders above each entry, so a file in "tools/ninja" brings "tools" with it.
  std::set<std::string> expected = {script, dest};
  for (const std::string& file : c.unpacked) expected.insert(dest + "/" + file);
  expected = script_run::WithParentFolders(expected);
  std::set<std::string> entries = script_run::EntriesUnder(folders.work);
  // Only a failed run may leave the archive or its partial files. After a success nothing is taken
  // out of the set, so a script that left its archive behind fails the comparison below.
  if (c.unpacked.empty()) {
    entries.erase(zip);
    EraseKeptPartial(entries, zip);
  }
  EXPECT_EQ(entries, expected);

  // One metadata request with the program's User-Agent, then the downloads:
  // curl.exe sends its own, Invoke-WebRequest the program's.
  ASSERT_FALSE(outcome.requests.empty());
  EXPECT_EQ(outcome.requests[0].path, c.release.release_path);
  EXPECT_EQ(outcome.requests[0].user_agent, kUserAgent);
  std::vector<std::string> downloads;
  // Request 0 is the release query, so the downloads start at 1. A second query would show up here
  // as an unexpected name.
  for (size_t i = 1; i < outcome.requests.size(); ++i) {
    const ServedRequest& request = outcome.requests[i];
    downloads.push_back(request.path.substr(request.path.rfind('/') + 1));
    if (c.tools.curl) {
      // Just the beginning is compared because the version that follows depends on the curl that
      // is installed.
      EXPECT_EQ(request.user_agent.rfind("curl/", 0), 0u) << request.user_agent;
    } else {
      EXPECT_EQ(request.user_agent, kUserAgent);
    }
  }
  EXPECT_EQ(downloads, c.downloads);
}

const std::string kCmakeZip = std::string(kCmakeStem) + ".zip";
// Uses kCmakeZip and so has to stay below it: within one source file such objects are initialized
// from top to bottom, and an earlier use would read a string not yet constructed.
const std::vector<std::string> kCmakeLines = {"[TOOLS] Downloading " + kCmakeZip + "...",
                                              "[TOOLS] Extracting cmake..."};
const std::vector<std::string> kNinjaLines = {"[TOOLS] Downloading ninja-win.zip...",
                                              "[TOOLS] Extracting ninja..."};
constexpr DownloadTools kCurlAndTar{true, TarTool::kBsdtar};
// Without either tool a script has to take its other path, Invoke-WebRequest and Expand-Archive.
// With TarTool::kFailing tar.exe is there but fails, and the script must still unpack by
// Expand-Archive.
constexpr DownloadTools kNeither{false, TarTool::kMissing};

// The number of expected downloads shows what gets another try. A 404 gives curl's exit code 22
// and one request; a truncated body gives 18 and three requests. A wrong digest gives one request,
// and nothing is unpacked. Where tar fails, the expected files and lines are those of a normal
// run, so the fallback adds no "[TOOLS] " line. The last argument makes the row's name the test's
// name, which googletest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortableToolRunTest,
    ::testing::Values(PortableToolCase{"CmakeWithCurlAndTar",
                                       kPortableCmakeRelease,
                                       CmakeAssets(),
                                       kCurlAndTar,
                                       200,
                                       kCmakeLines,
                                       CmakeFiles(kCmakeStem),
                                       "",
                                       {kCmakeZip}},
                      PortableToolCase{"CmakeWithWebRequestAndExpandArchive",
                                       kPortableCmakeRelease,
                                       CmakeAssets(),
                                       kNeither,
                                       200,
                                       kCmakeLines,
                                       CmakeFiles(kCmakeStem),
                                       "",
                                       {kCmakeZip}},
                      PortableToolCase{"CmakeExpandArchiveWhenTarFails",
                                       kPortableCmakeRelease,
                                       CmakeAssets(),
                                       {true, TarTool::kFailing},
                                       200,
                                       kCmakeLines,
                                       CmakeFiles(kCmakeStem),
                                       "",
                                       {kCmakeZip}},
                      PortableToolCase{"NinjaWithCurlAndTar",
                                       kPortableNinjaRelease,
                                       NinjaAssets(),
                                       kCurlAndTar,
                                       200,
                                       kNinjaLines,
                                       {"ninja.exe"},
                                       "",
                                       {kNinjaZip}},
                      PortableToolCase{"NinjaWithWebRequestWhenTarFails",
                                       kPortableNinjaRelease,
                                       NinjaAssets(),
                                       {false, TarTool::kFailing},
                                       200,
                                       kNinjaLines,
                                       {"ninja.exe"},
                                       "",
                                       {kNinjaZip}},
                      PortableToolCase{"BracketsInTheFolderWithCurlAndTar",
                                       kPortableCmakeRelease,
                                       CmakeAssets(),
                                       kCurlAndTar,
                                       200,
                                       kCmakeLines,
                                       CmakeFiles(kCmakeStem),
                                       "",
                                       {kCmakeZip},
                                       "Games [PC]"},
                      PortableToolCase{"BracketsInTheFolderWithExpandArchive",
                                       kPortableNinjaRelease,
                                       NinjaAssets(),
                                       kNeither,
                                       200,
                                       kNinjaLines,
                                       {"ninja.exe"},
                                       "",
                                       {kNinjaZip},
                                       "Games [PC]"},
                      PortableToolCase{"BracketsInTheFolderWhenTarFails",
                                       kPortableCmakeRelease,
                                       CmakeAssets(),
                                       {true, TarTool::kFailing},
                                       200,
                                       kCmakeLines,
                                       CmakeFiles(kCmakeStem),
                                       "",
                                       {kCmakeZip},
                                       "Games [PC]"},
                      PortableToolCase{"NoDigestIsSaidAndUnpacked",
                                       kPortableCmakeRelease,
                                       CmakeAssets(AssetDigest::kNone),
                                       kCurlAndTar,
                                       200,
                                       {"[TOOLS] Downloading " + kCmakeZip + "...",
                                        "[TOOLS] Could not verify " + kCmakeZip +
                                            ": the release lists no SHA-256 digest for it.",
                                        "[TOOLS] Extracting cmake..."},
                                       CmakeFiles(kCmakeStem),
                                       "",
                                       {kCmakeZip}},
                      PortableToolCase{"SlowDownload",
                                       kPortableCmakeRelease,
                                       CmakeAssets(AssetDigest::kMatch, AssetServing::kSlow),
                                       kCurlAndTar,
                                       200,
                                       kCmakeLines,
                                       CmakeFiles(kCmakeStem),
                                       "",
                                       {kCmakeZip}},
                      PortableToolCase{"DigestMismatchWithCurl",
                                       kPortableCmakeRelease,
                                       CmakeAssets(AssetDigest::kWrong),
                                       kCurlAndTar,
                                       200,
                                       {"[TOOLS] Downloading " + kCmakeZip + "..."},
                                       {},
                                       "Downloaded file failed its SHA-256 check: " + kCmakeZip,
                                       {kCmakeZip}},
                      PortableToolCase{"NoMatchingAsset",
                                       kPortableCmakeRelease,
                                       {CmakeZip("cmake-3.31.6-windows-arm64"),
                                        CmakeZip("cmake-3.31.6-windows-i386"),
                                        Text("cmake-3.31.6-windows-x86_64.zip.sha256")},
                                       kCurlAndTar,
                                       200,
                                       {},
                                       {},
                                       "No matching Windows x64 archive found in cmake release.",
                                       {}},
                      PortableToolCase{"ReleaseNotFound",
                                       kPortableNinjaRelease,
                                       {},
                                       kCurlAndTar,
                                       404,
                                       {},
                                       {},
                                       "\"message\": \"Not Found\"",
                                       {}},
                      PortableToolCase{"RateLimited",
                                       kPortableCmakeRelease,
                                       {},
                                       kNeither,
                                       403,
                                       {},
                                       {},
                                       "API rate limit exceeded for 127.0.0.1.",
                                       {}},
                      PortableToolCase{"DownloadNotFoundWithCurl",
                                       kPortableNinjaRelease,
                                       NinjaAssets(AssetDigest::kMatch, AssetServing::kNotFound),
                                       kCurlAndTar,
                                       200,
                                       {"[TOOLS] Downloading ninja-win.zip..."},
                                       {},
                                       "curl.exe failed with exit code 22",
                                       {kNinjaZip}},
                      PortableToolCase{"DownloadTruncatedWithCurl",
                                       kPortableCmakeRelease,
                                       CmakeAssets(AssetDigest::kMatch, AssetServing::kTruncated),
                                       kCurlAndTar,
                                       200,
                                       {"[TOOLS] Downloading " + kCmakeZip + "..."},
                                       {},
                                       "The download of " + kCmakeZip +
                                           " failed (curl.exe exit code 18), 3 tries. Check the "
                                           "internet connection and run Setup again; it goes on "
                                           "where it stopped.",
                                       {kCmakeZip, kCmakeZip, kCmakeZip}},
                      PortableToolCase{"DownloadTruncatedWithWebRequest",
                                       kPortableNinjaRelease,
                                       NinjaAssets(AssetDigest::kMatch, AssetServing::kTruncated),
                                       kNeither,
                                       200,
                                       {"[TOOLS] Downloading ninja-win.zip..."},
                                       {},
                                       "The download of ninja-win.zip failed (",
                                       {kNinjaZip, kNinjaZip, kNinjaZip}}),
    [](const ::testing::TestParamInfo<PortableToolCase>& info) { return info.param.name; });

// --- Corvane SDK ---------------------------------------------------------------

struct SdkCase {
  std::string name;
  std::vector<ServerRoute> routes;  // below the SDK's releases path; others answer 404
  DownloadTools tools;
  // Used twice: for the "Querying" lines in the output and for the paths the server must have
  // seen.
  std::vector<std::string> queried;    // the release paths asked for, in order
  std::vector<std::string> sdk_lines;  // "[SDK] " lines after the queries
  // Set even in failing rows when the asset was fetched, as for a wrong digest. That is why
  // `unpacked` is a field of its own here.
  std::string downloaded;              // the asset fetched, if any
  bool unpacked = true;                // else the run fails
  std::string error;
  std::string folder = "";  // holds the temporary folder and the SDK folder
  // How often `downloaded` appears in the expected requests.
  int tries = 1;            // requests for the asset
};
void PrintTo(const SdkCase& c, std::ostream* out) { *out << c.name; }

ServerRoute SdkRelease(const std::string& which, std::vector<ReleaseAsset> assets) {
  return {.path = kSdkReleases + which, .assets = std::move(assets)};
}
ServerRoute SdkError(const std::string& which, int status) {
  // A route without assets, answered with `status`, for instance 403 for a rate limit.
  return {.path = kSdkReleases + which, .status = status};
}

std::vector<std::string> SdkSuccessLines(const std::string& asset, const std::string& megabytes) {
  // `megabytes` is the text the script is expected to print. The small test archives round to "0";
  // LargeSdkZip is there to show "1.5".
  return {"[SDK] Downloading " + asset + " (" + megabytes + " MB)...",
          "[SDK] Extracting Corvane SDK archive...",
          "[SDK] Corvane SDK download and extraction complete."};
}

using SdkRunTest = ScriptRunTest<SdkCase>;

TEST_P(SdkRunTest, FindsTheReleaseChecksAndUnpacks) {
  const SdkCase& c = GetParam();
  RunFolders folders(Below(c.folder, "Temp"), Below(c.folder, "corvane-sdk"));
  const Outcome outcome = RunSdkDownload(folders, c.routes, c.tools);
  ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
  const std::string output = script_run::JoinedOutput(outcome.run);
  SCOPED_TRACE(output);

  if (c.unpacked) {
    EXPECT_EQ(outcome.run.exit_code, 0);
  } else {
    EXPECT_NE(outcome.run.exit_code, 0);
    EXPECT_NE(output.find(c.error), std::string::npos) << c.error;
  }
  // Query lines come before all others, one per release asked for. They contain the server's
  // address, which is not known until the server runs, so the table cannot hold them.
  std::vector<std::string> lines;
  for (const std::string& which : c.queried) {
    lines.push_back("[SDK] Querying " + outcome.base_url + kSdkReleases + which + " ...");
  }
  lines.insert(lines.end(), c.sdk_lines.begin(), c.sdk_lines.end());
  EXPECT_EQ(FirstTryLines(outcome.run, "[SDK] "), lines);

  const std::string sdk = Below(c.folder, "corvane-sdk");
  // The archive is absent from this set: after a success the script must have deleted it.
  std::set<std::string> expected = {Below(c.folder, "Temp/brackenmoore_fetch_corvane.ps1"), sdk};
  if (c.unpacked) {
    for (const std::string& file : SdkFiles(c.downloaded)) expected.insert(sdk + "/" + file);
  }
  expected = script_run::WithParentFolders(expected);
  std::set<std::string> entries = script_run::EntriesUnder(folders.work);
  if (!c.unpacked) {
    entries.erase(Below(c.folder, "Temp/corvane-sdk-win-amd64.zip"));
    EraseKeptPartial(entries, Below(c.folder, "Temp/corvane-sdk-win-amd64.zip"));
  }
  EXPECT_EQ(entries, expected);

  // The whole sequence is compared, queries first and then the asset, so a query too many, one too
  // few or one in the wrong order fails the test.
  std::vector<std::string> requested;
  for (const std::string& which : c.queried) requested.push_back(kSdkReleases + which);
  std::vector<std::string> served;
  for (const ServedRequest& request : outcome.requests) {
    // The server offers assets below "/downloads/"; these are cut to the file name, while the rest
    // are release queries and are kept whole. Queries have to carry the program's User-Agent
    // whichever download tool is in use.
    if (request.path.rfind("/downloads/", 0) == 0) {
      served.push_back(request.path.substr(request.path.rfind('/') + 1));
    } else {
      served.push_back(request.path);
      EXPECT_EQ(request.user_agent, kUserAgent) << request.path;
    }
  }
  // For the truncated download this gives one query and the archive's name three times. With
  // `downloaded` empty nothing is added, and any fetched asset would be one too many.
  if (!c.downloaded.empty()) requested.insert(requested.end(), c.tries, c.downloaded);
  EXPECT_EQ(served, requested);
}

constexpr char kSdkZip[] = "corvane-sdk-0.12.0-win-x64.zip";

// corvane.exe made 1.5 MB and stored uncompressed, so the size line shows a
// fraction.
ReleaseAsset LargeSdkZip(const std::string& name) {
  ReleaseAsset asset = SdkZip(name);
  // Entry 0 is corvane.exe in SdkZip's list. 1536 * 1024 bytes is 1.5 times 1024 * 1024.
  asset.zip_entries[0].second = std::string(1536 * 1024, 'x');
  // A run of equal letters would shrink to almost nothing if compressed, and the size line would
  // say 0 again.
  asset.zip_stored = true;
  return asset;
}

// The releases are asked in a fixed order: "tags/v0.12.0", "tags/0.12.0", "latest". An error
// status or a release without assets leads to the next one, and a release with the archive ends
// the search: in the first row "latest" offers a 0.13.0 that must not be asked for.
// PrefersWindowsX64 lists a win-arm64 archive ahead of the x64 ones, and it has to be passed over;
// with no x64 archive at all, FallsBackToAnyWindowsZip takes win-arm64.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdkRunTest,
    ::testing::Values(
        SdkCase{"FirstTagWithCurlAndTar",
                {SdkRelease("tags/v0.12.0",
                            {Text("corvane-sdk-0.12.0-linux-x64.tar.gz"), SdkZip(kSdkZip)}),
                 SdkRelease("latest", {SdkZip("corvane-sdk-0.13.0-win-x64.zip")})},
                kCurlAndTar,
                {"tags/v0.12.0"},
                SdkSuccessLines(kSdkZip, "0"),
                kSdkZip,
                true,
                ""},
        SdkCase{"SecondTagWithWebRequestAndExpandArchive",
                {SdkRelease("tags/0.12.0", {SdkZip(kSdkZip)}),
                 SdkRelease("latest", {SdkZip("corvane-sdk-0.13.0-win-x64.zip")})},
                kNeither,
                {"tags/v0.12.0", "tags/0.12.0"},
                SdkSuccessLines(kSdkZip, "0"),
                kSdkZip,
                true,
                ""},
        SdkCase{"LatestWhenTarFails",
                {SdkRelease("latest", {SdkZip(kSdkZip)})},
                {true, TarTool::kFailing},
                {"tags/v0.12.0", "tags/0.12.0", "latest"},
                SdkSuccessLines(kSdkZip, "0"),
                kSdkZip,
                true,
                ""},
        SdkCase{"BracketsInTheFolderWithCurlAndTar",
                {SdkRelease("tags/v0.12.0", {SdkZip(kSdkZip)})},
                kCurlAndTar,
                {"tags/v0.12.0"},
                SdkSuccessLines(kSdkZip, "0"),
                kSdkZip,
                true,
                "",
                "Games [PC]"},
        SdkCase{"BracketsInTheFolderWithWebRequestAndExpandArchive",
                {SdkRelease("tags/v0.12.0", {SdkZip(kSdkZip)})},
                kNeither,
                {"tags/v0.12.0"},
                SdkSuccessLines(kSdkZip, "0"),
                kSdkZip,
                true,
                "",
                "Games [PC]"},
        SdkCase{"BracketsInTheFolderWhenTarFails",
                {SdkRelease("tags/v0.12.0", {SdkZip(kSdkZip)})},
                {true, TarTool::kFailing},
                {"tags/v0.12.0"},
                SdkSuccessLines(kSdkZip, "0"),
                kSdkZip,
                true,
                "",
                "Games [PC]"},
        SdkCase{"RateLimitAndReleaseWithoutAssetsFallThrough",
                {SdkError("tags/v0.12.0", 403), SdkRelease("tags/0.12.0", {}),
                 SdkRelease("latest", {SdkZip(kSdkZip)})},
                kCurlAndTar,
                {"tags/v0.12.0", "tags/0.12.0", "latest"},
                SdkSuccessLines(kSdkZip, "0"),
                kSdkZip,
                true,
                ""},
        SdkCase{"NoReleaseMetadata",
                {},
                kCurlAndTar,
                {"tags/v0.12.0", "tags/0.12.0", "latest"},
                {},
                "",
                false,
                "Could not fetch Corvane release metadata from GitHub."},
        SdkCase{"NoWindowsZip",
                {SdkRelease("latest", {SdkZip("corvane-sdk-0.12.0-linux-x64.zip"),
                                       Text("corvane-sdk-0.12.0-win-x64.tar.gz"),
                                       Text("corvane-sdk-0.12.0-win-x64.zip.sha256")})},
                kCurlAndTar,
                {"tags/v0.12.0", "tags/0.12.0", "latest"},
                {},
                "",
                false,
                "No Windows x64 ZIP asset found in Corvane GitHub release."},
        // "darwin" holds "win": a macOS archive is never taken for the Windows one.
        SdkCase{"PrefersWindowsX64",
                {SdkRelease("tags/v0.12.0",
                            {SdkZip("corvane-sdk-0.12.0-darwin-x64.zip"),
                             SdkZip("corvane-sdk-0.12.0-linux-x64.zip"),
                             SdkZip("corvane-sdk-0.12.0-win-arm64.zip"),
                             SdkZip("corvane-sdk-0.12.0-win-amd64.zip"), SdkZip(kSdkZip)})},
                kCurlAndTar,
                {"tags/v0.12.0"},
                SdkSuccessLines("corvane-sdk-0.12.0-win-amd64.zip", "0"),
                "corvane-sdk-0.12.0-win-amd64.zip",
                true,
                ""},
        SdkCase{"FallsBackToAnyWindowsZip",
                {SdkRelease("tags/v0.12.0", {SdkZip("corvane-sdk-0.12.0-darwin-universal.zip"),
                                             SdkZip("corvane-sdk-0.12.0-linux-arm64.zip"),
                                             SdkZip("corvane-sdk-0.12.0-win-arm64.zip"),
                                             SdkZip("corvane-sdk-0.12.0-windows-arm64.zip")})},
                kCurlAndTar,
                {"tags/v0.12.0"},
                SdkSuccessLines("corvane-sdk-0.12.0-win-arm64.zip", "0"),
                "corvane-sdk-0.12.0-win-arm64.zip",
                true,
                ""},
        SdkCase{"NamesMatchInAnyCase",
                {SdkRelease("tags/v0.12.0", {SdkZip("Corvane-SDK-0.12.0-WIN-AMD64.ZIP")})},
                kCurlAndTar,
                {"tags/v0.12.0"},
                SdkSuccessLines("Corvane-SDK-0.12.0-WIN-AMD64.ZIP", "0"),
                "Corvane-SDK-0.12.0-WIN-AMD64.ZIP",
                true,
                ""},
        SdkCase{"SizeInMegabytes",
                {SdkRelease("tags/v0.12.0", {LargeSdkZip(kSdkZip)})},
                kNeither,
                {"tags/v0.12.0"},
                SdkSuccessLines(kSdkZip, "1.5"),
                kSdkZip,
                true,
                ""},
        SdkCase{"NoDigestIsSaidAndUnpacked",
                {SdkRelease("tags/v0.12.0", {With(SdkZip(kSdkZip), AssetDigest::kNone)})},
                kCurlAndTar,
                {"tags/v0.12.0"},
                {"[SDK] Downloading corvane-sdk-0.12.0-win-x64.zip (0 MB)...",
                 "[SDK] Could not verify corvane-sdk-0.12.0-win-x64.zip: the release lists no "
                 "SHA-256 digest for it.",
                 "[SDK] Extracting Corvane SDK archive...",
                 "[SDK] Corvane SDK download and extraction complete."},
                kSdkZip,
                true,
                ""},
        SdkCase{"DigestMismatch",
                {SdkRelease("tags/v0.12.0", {With(SdkZip(kSdkZip), AssetDigest::kWrong)})},
                kNeither,
                {"tags/v0.12.0"},
                {"[SDK] Downloading corvane-sdk-0.12.0-win-x64.zip (0 MB)..."},
                kSdkZip,
                false,
                "Downloaded file failed its SHA-256 check: corvane-sdk-0.12.0-win-x64.zip"},
        SdkCase{"DownloadTruncatedWithCurl",
                {SdkRelease("tags/v0.12.0", {With(SdkZip(kSdkZip), AssetDigest::kMatch,
                                                  AssetServing::kTruncated)})},
                kCurlAndTar,
                {"tags/v0.12.0"},
                {"[SDK] Downloading corvane-sdk-0.12.0-win-x64.zip (0 MB)..."},
                kSdkZip,
                false,
                "The download of corvane-sdk-0.12.0-win-x64.zip failed (curl.exe exit code 18), 3 "
                "tries.",
                "",
                3}),
    [](const ::testing::TestParamInfo<SdkCase>& info) { return info.param.name; });

// --- LLVM installer -------------------------------------------------------------

constexpr char kLlvmExe[] = "LLVM-20.1.8-win64.exe";

// The rows fill the fields by position. `digest` applies to the win64 installer alone; the other
// assets of the release keep their defaults.
struct LlvmCase {
  std::string name;
  AssetDigest digest = AssetDigest::kMatch;
  bool listed = true;  // the win64 installer is among the release's assets
  DownloadTools tools;
  int installer_exit = 0;
  int api_status = 200;
  std::vector<std::string> tool_lines;
  bool runs = true;  // else the script fails before starting anything
  std::string error;
};
void PrintTo(const LlvmCase& c, std::ostream* out) { *out << c.name; }

using LlvmRunTest = ScriptRunTest<LlvmCase>;

TEST_P(LlvmRunTest, ChecksTheInstallerThenRunsItSilently) {
  const LlvmCase& c = GetParam();
  RunFolders folders;
  // Any other asset that got started would fail the script.
  std::vector<ReleaseAsset> assets = {Text("LLVM-20.1.8-woa64.exe", "throw 'wrong installer'"),
                                      Text("LLVM-20.1.8-win32.exe", "throw 'wrong installer'"),
                                      Text("clang+llvm-20.1.8-x86_64-pc-windows-msvc.tar.xz")};
  // Without the win64 installer only near misses are left in the release, and the script has to
  // stop instead of taking one of them.
  if (c.listed) {
    // The asset's text is a script that notes its arguments in arguments.txt and ends with the
    // given code. That file therefore shows that the installer ran, and how it was called.
    assets.push_back(With(Text(kLlvmExe, script_run::InstallerStandIn(
                                             folders.harness / "arguments.txt", c.installer_exit)),
                          c.digest));
  }
  // Contains the installer's full name but ends differently, so the script has to match the end of
  // the name as well. It matters most in NoInstallerInRelease, where no right match precedes it.
  assets.push_back(Text("LLVM-20.1.8-win64.exe.sig"));
  const Outcome outcome = RunLlvmInstaller(
      folders, {{.path = kLlvmLatestReleasePath, .status = c.api_status, .assets = assets}},
      c.tools);
  ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
  const std::string output = script_run::JoinedOutput(outcome.run);
  SCOPED_TRACE(output);

  // No filter for further tries here: the downloads in this table work at the first try, so a line
  // about another one is a failure.
  EXPECT_EQ(script_run::TaggedLines(outcome.run, "[TOOLS] "), c.tool_lines);
  const std::vector<std::string> calls = script_run::ReadLines(folders.harness / "calls.txt");
  if (c.runs) {
    EXPECT_EQ(outcome.run.exit_code, c.installer_exit);
    // -PassThru makes Start-Process return the process, the source of the exit code, and -Wait
    // holds the script until it has ended; otherwise the installer would be deleted while it still
    // ran.
    EXPECT_EQ(calls, std::vector<std::string>{"Start-Process " +
                                              (folders.temp / "LLVM-win64.exe").string() +
                                              " -Wait:True -PassThru:True"});
    EXPECT_EQ(script_run::ReadLines(folders.harness / "arguments.txt"),
              std::vector<std::string>{"/S"});
    // The installer is deleted once it has run.
    EXPECT_EQ(script_run::EntriesUnder(folders.work),
              (std::set<std::string>{"Temp", "Temp/brackenmoore_install_llvm.ps1", "dest"}));
  } else {
    EXPECT_NE(outcome.run.exit_code, 0);
    EXPECT_NE(output.find(c.error), std::string::npos) << c.error;
    // Not one recorded call: the script gave up before it started anything. The exit code and the
    // message alone would not show that.
    EXPECT_EQ(calls, std::vector<std::string>{});
  }
  ASSERT_FALSE(outcome.requests.empty());
  EXPECT_EQ(outcome.requests[0].path, kLlvmLatestReleasePath);
  EXPECT_EQ(outcome.requests[0].user_agent, kUserAgent);
}

// The two lines of a run whose installer has a digest. Without one, a line saying that it could
// not be verified comes between them.
const std::vector<std::string> kLlvmLines = {
    "[TOOLS] Downloading LLVM-20.1.8-win64.exe...",
    "[TOOLS] Running LLVM silent installer (UAC prompt may appear)..."};

// 87 is neither 0 nor the 1 of a script that throws, so that row shows that the code came from the
// installer. A wrong digest stops the script after the download and before the start; a missing
// digest is only reported, and the installer runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, LlvmRunTest,
    ::testing::Values(
        LlvmCase{"RunsWithCurl", AssetDigest::kMatch, true, kCurlAndTar, 0, 200, kLlvmLines, true,
                 ""},
        LlvmCase{"PassesTheInstallerExitCodeOn", AssetDigest::kMatch, true, kNeither, 87, 200,
                 kLlvmLines, true, ""},
        LlvmCase{"NoDigestIsSaidAndRuns",
                 AssetDigest::kNone,
                 true,
                 kCurlAndTar,
                 0,
                 200,
                 {"[TOOLS] Downloading LLVM-20.1.8-win64.exe...",
                  "[TOOLS] Could not verify LLVM-20.1.8-win64.exe: the release lists no SHA-256 "
                  "digest for it.",
                  "[TOOLS] Running LLVM silent installer (UAC prompt may appear)..."},
                 true,
                 ""},
        LlvmCase{"DigestMismatchNeverRuns",
                 AssetDigest::kWrong,
                 true,
                 kCurlAndTar,
                 0,
                 200,
                 {"[TOOLS] Downloading LLVM-20.1.8-win64.exe..."},
                 false,
                 "Downloaded file failed its SHA-256 check: LLVM-20.1.8-win64.exe"},
        LlvmCase{"NoInstallerInRelease",
                 AssetDigest::kMatch,
                 false,
                 kCurlAndTar,
                 0,
                 200,
                 {},
                 false,
                 "No LLVM win64 installer found in latest GitHub release."},
        LlvmCase{"RateLimited",
                 AssetDigest::kMatch,
                 true,
                 kCurlAndTar,
                 0,
                 403,
                 {},
                 false,
                 "API rate limit exceeded for 127.0.0.1."}),
    [](const ::testing::TestParamInfo<LlvmCase>& info) { return info.param.name; });

// --- downloads that break off, stall or resume -----------------------------------

// The LLVM installer script downloads a text "installer" of a little over
// 3 MiB: the stand-in (which records its arguments) and a long comment. It is
// run only when it arrived whole and passed its SHA-256 check. Downloads give
// up after 2 s without data here (BRACKENMOORE_DOWNLOAD_STALL_SECONDS).
constexpr int kTestStallSeconds = 2;
// Signed, unlike a file size, because limits may be negative: -kMiB in extra_bytes means one MiB
// less than the whole file.
constexpr long long kMiB = 1024 * 1024;

// What lies in the temporary folder before the script starts: a ".partial" file with the bytes and
// a ".partial.etag" file that says which version of the file they belong to.
enum class Partial {
  kNone,           // no earlier try left anything
  kPrefix,         // the first MiB, with the server's ETag
  kWhole,          // all of it, with the server's ETag
  kChanged,        // a MiB of another file, with that file's ETag
  kCorruptPrefix,  // a MiB of wrong bytes, with the server's ETag
};

// Filled by name in DownloadCases, so each row gives only what differs from a plain download that
// completes.
struct DownloadCase {
  std::string name;
  bool curl = true;
  // Name and text are overwritten by the test, which needs the run's own folder to build the text.
  ReleaseAsset serving;  // only the serving fields are used
  Partial partial = Partial::kNone;
  bool completes = true;
  std::string said;           // in the output
  // -1 leaves the number unchecked.
  int downloads = -1;         // requests for the file, when it matters
  // Negative when part of the file was there before the run.
  long long extra_bytes = 0;  // body bytes sent beyond the file's size, at most
  bool body_sent = true;      // else no body byte at all
  bool tries_resume = false;  // every try after the first asks for the rest
};
void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class DownloadRunTest : public ScriptRunTest<DownloadCase> {
 protected:
  void SetUp() override {
    ScriptRunTest<DownloadCase>::SetUp();
    // The script inherits this from the test process. The final 1 replaces a value that is already
    // set, so a setting from outside cannot change the timing.
    setenv(kDownloadStallVariable, std::to_string(kTestStallSeconds).c_str(), 1);
  }
  // Left in place, the short limit would reach the scripts of later tests in the same process.
  void TearDown() override { unsetenv(kDownloadStallVariable); }
};

std::string BigInstaller(const fs::path& arguments_record) {
  // The filler stands inside a PowerShell block comment, so its 3 MiB make the file large without
  // being run. It must not contain the mark that closes such a comment, which would end it early.
  return script_run::InstallerStandIn(arguments_record, 0) + "<#" + doubles::FillerBytes(3 * kMiB) +
         "#>\n";
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the script starts. Binary mode keeps them as they are, which size and digest
  // depend on.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_P(DownloadRunTest, GoesOnWhereItStopped) {
  const DownloadCase& c = GetParam();
  RunFolders folders;
  // One text for three uses: the asset served, the source of the partial files, and the base of
  // the ETag. It names this run's arguments.txt, so it cannot be a constant.
  const std::string body = BigInstaller(folders.harness / "arguments.txt");
  ReleaseAsset installer = c.serving;
  installer.name = kLlvmExe;
  installer.text = body;
  // The script's own names for an unfinished download: the local file's name with ".partial" and
  // ".partial.etag" added. They have to match exactly for the script to find what an earlier run
  // left.
  const fs::path partial = folders.temp / "LLVM-win64.exe.partial";
  const fs::path validator = folders.temp / "LLVM-win64.exe.partial.etag";
  switch (c.partial) {
    case Partial::kNone:
      break;
    // Right bytes with the right ETag: the server needs to send just the remaining 2 MiB and a
    // little.
    case Partial::kPrefix:
      WriteBytes(partial, body.substr(0, kMiB));
      WriteBytes(validator, doubles::EtagOf(body));
      break;
    case Partial::kWhole:
      WriteBytes(partial, body);
      WriteBytes(validator, doubles::EtagOf(body));
      break;
    // Wrong bytes with another file's ETag. The If-Range header lets the server notice and send
    // the file in full, and the script must not join that to the old MiB.
    case Partial::kChanged:
      WriteBytes(partial, std::string(kMiB, 'x'));
      WriteBytes(validator, doubles::EtagOf("an older build"));
      break;
    // Wrong bytes under the right ETag. The server cannot notice and sends the rest; it takes the
    // SHA-256 check of the joined file to find the mismatch, after which a second download from
    // the start has to follow.
    case Partial::kCorruptPrefix:
      WriteBytes(partial, std::string(kMiB, 'x'));
      WriteBytes(validator, doubles::EtagOf(body));
      break;
  }

  const Outcome outcome =
      RunLlvmInstaller(folders, {{.path = kLlvmLatestReleasePath, .assets = {installer}}},
                       {c.curl, TarTool::kBsdtar});
  ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
  const std::string output = script_run::JoinedOutput(outcome.run);
  SCOPED_TRACE(output);
  EXPECT_NE(output.find(c.said), std::string::npos) << c.said;

  std::vector<ServedRequest> downloads;
  for (const ServedRequest& request : outcome.requests) {
    // Leaves out the release query, so downloads[0] is the first try.
    if (request.path.rfind("/downloads/", 0) == 0) downloads.push_back(request);
  }
  if (c.downloads >= 0) EXPECT_EQ(downloads.size(), static_cast<size_t>(c.downloads));
  // Every later try asks for the rest of what it has.
  for (size_t i = 1; c.tries_resume && i < downloads.size(); ++i) {
    // Range asks for the bytes still missing and If-Range ties that to the ETag: if the file has
    // changed, the server sends all of it and not a rest that does not fit. The first try is left
    // out, as in these rows it has nothing to resume.
    EXPECT_EQ(downloads[i].range.rfind("bytes=", 0), 0u) << "try " << i + 1;
    EXPECT_EQ(downloads[i].if_range, doubles::EtagOf(body)) << "try " << i + 1;
  }

  if (c.completes) {
    EXPECT_EQ(outcome.run.exit_code, 0);
    // The installer ran, so it arrived whole and passed the SHA-256 check;
    // nothing of the download is left.
    EXPECT_EQ(script_run::ReadLines(folders.harness / "arguments.txt"),
              std::vector<std::string>{"/S"});
    EXPECT_EQ(script_run::EntriesUnder(folders.work),
              (std::set<std::string>{"Temp", "Temp/brackenmoore_install_llvm.ps1", "dest"}));
    // Counts body bytes over all tries, since fetching the whole file again would also end in a
    // good installer. This sum is what shows that a resumed download really saved the bytes it
    // had.
    long long sent = 0;
    for (const doubles::SentAnswer& answer : outcome.answers) {
      if (answer.path.rfind("/downloads/", 0) == 0) sent += answer.bytes;
    }
    if (c.body_sent) {
      // A curl.exe ended for a stall leaves what it still held in its
      // write buffer (4 KiB) unwritten; that much is fetched again.
      constexpr long long kUnwrittenAtMost = 64 * 1024;
      // For ResumedFromAnEarlierRun the limit is the body less 1 MiB plus 64 KiB; a download from
      // the start would exceed it by almost 1 MiB.
      EXPECT_LE(sent, static_cast<long long>(body.size()) + c.extra_bytes + kUnwrittenAtMost);
    } else {
      // With the whole file already there, asking is allowed, but not one byte of it may be sent.
      EXPECT_EQ(sent, 0);
    }
  } else {
    EXPECT_NE(outcome.run.exit_code, 0);
    // No arguments file means that the unfinished installer was not started.
    EXPECT_FALSE(fs::exists(folders.harness / "arguments.txt"));
    // What arrived is kept for the next run.
    std::error_code ec;
    EXPECT_GE(fs::file_size(partial, ec), static_cast<std::uintmax_t>(kMiB));
    // Given up after the set time on each of the three tries, with pauses
    // of 2 and 4 s between them, counted from the line before the first
    // try; the once-a-second watch of each try and the end of PowerShell
    // come on top.
    double first_try = -1;
    // Stops at the first hit, so the time is that of the first try.
    for (size_t i = 0; i < outcome.run.lines.size() && first_try < 0; ++i) {
      if (outcome.run.lines[i].rfind("[TOOLS] Downloading ", 0) == 0) {
        first_try = outcome.run.line_seconds[i];
      }
    }
    // Still -1 if the line never came; the time limit below would then mean nothing.
    ASSERT_GE(first_try, 0);
    // With a stall limit of 2 s this is 3 * 3 + 2 + 4 + 4 = 19 s: three tries of 2 s plus up to 1
    // s for the watch, the two pauses, and 4 s for the end of PowerShell. Counting from the first
    // try keeps the start of pwsh and the release query out of it.
    EXPECT_LT(outcome.run.seconds - first_try, 3 * (kTestStallSeconds + 1) + 2 + 4 + 4);
  }
}

ReleaseAsset Serving(long long drop_after, long long stall_after = -1, int stall_count = 1,
                     bool no_range = false, double throttle_seconds = 0) {
  // A negative drop_after or stall_after leaves that fault out: Serving(-1, kMiB) stalls after 1
  // MiB but drops nothing. With the default stall_count of 1 the next try goes through.
  ReleaseAsset asset;
  asset.drop_after = drop_after;
  asset.stall_after = stall_after;
  asset.stall_count = stall_count;
  asset.no_range = no_range;
  asset.throttle_seconds = throttle_seconds;
  return asset;
}

// The "2 s" is kTestStallSeconds written out, here and in the StalledOnce case; a change of that
// constant has to be made in both texts.
const std::string kStalledMessage =
    "The download of LLVM-20.1.8-win64.exe stopped: no data for 2 s, 3 tries. Check the internet "
    "connection and run Setup again; it goes on where it stopped.";

std::vector<DownloadCase> DownloadCases() {
  std::vector<DownloadCase> cases;
  // Each scenario runs once by curl.exe and once by PowerShell's own web request, which have to
  // resume alike and report the same.
  for (const bool curl : {true, false}) {
    const std::string path = curl ? "WithCurl" : "WithWebRequest";
    // `c` is a copy, so the suffix can be added to it: "StalledOnceWithCurl" and
    // "StalledOnceWithWebRequest". Without the suffix the two would clash, as test names must be
    // unique.
    const auto add = [&](DownloadCase c) {
      c.name += path;
      c.curl = curl;
      cases.push_back(c);
    };
    // The connection closes after 1 MiB. The second try asks for the rest, and extra_bytes of 0
    // means that the first MiB may not be sent again.
    add({.name = "DroppedConnection",
         .serving = Serving(kMiB),
         .said = "[TOOLS] The download of LLVM-20.1.8-win64.exe broke off",
         .downloads = 2,
         .tries_resume = true});
    // Here the connection stays open and merely goes quiet, so the script has to end the try by
    // itself after 2 s.
    add({.name = "StalledOnce",
         .serving = Serving(-1, kMiB),
         .said = "[TOOLS] No data for 2 s while downloading LLVM-20.1.8-win64.exe; trying again in "
                 "2 s...",
         .downloads = 2,
         .tries_resume = true});
    // 99 is more than the three tries, so none of them gets through.
    add({.name = "StalledForGood",
         .serving = Serving(-1, kMiB / 2, 99),
         .completes = false,
         .said = kStalledMessage,
         .downloads = 3,
         .tries_resume = true});
    // After the break the server cannot send just the rest, so the file comes again in full. The
    // number of requests is left open, and 5 MiB is the upper limit for what is sent beyond the
    // file's size.
    add({.name = "NoRangeSupport",
         .serving = Serving(kMiB, -1, 1, true),
         .said = "from the start",
         .extra_bytes = 5 * kMiB});
    add({.name = "ResumedFromAnEarlierRun",
         .partial = Partial::kPrefix,
         .said = "[TOOLS] Resuming LLVM-20.1.8-win64.exe after 1 MiB...",
         .downloads = 1,
         .extra_bytes = -kMiB});
    // The file is complete but still carries the partial name. One request without a body in the
    // answer has to settle that, and the installer must then run like any other.
    add({.name = "WholePartialIsUsed",
         .partial = Partial::kWhole,
         .said = "[TOOLS] Resuming LLVM-20.1.8-win64.exe after",
         .downloads = 1,
         .body_sent = false});
    // The MiB on disk is of no use, so the whole file has to be sent once; the limit leaves room
    // for a further full copy.
    add({.name = "ChangedFileStartsOver",
         .partial = Partial::kChanged,
         .said = "from the start",
         .extra_bytes = static_cast<long long>(4 * kMiB)});
    // The first request brings about 2 MiB to complete the partial file, the second all 3 MiB
    // after the digest failed: about 2 MiB beyond the file's size, within the limit of 4 MiB.
    add({.name = "DigestFailsAfterResume",
         .partial = Partial::kCorruptPrefix,
         .said = "[TOOLS] The resumed download of LLVM-20.1.8-win64.exe failed its SHA-256 check; "
                 "downloading it again from the start...",
         .downloads = 2,
         .extra_bytes = static_cast<long long>(4 * kMiB)});
  }
  return cases;
}

// Eight scenarios on two download paths give 16 tests.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadRunTest, ::testing::ValuesIn(DownloadCases()),
                         [](const ::testing::TestParamInfo<DownloadCase>& info) {
                           return info.param.name;
                         });

// A throttled download reports its bytes while they arrive, about once a
// second, on both paths.
TEST_F(DownloadRunTest, ProgressArrivesWhileBytesDo) {
  // This is a TEST_F on a parameterized fixture: it has no parameter, so GetParam must not be
  // called, and the loop covers both paths itself. The fixture still checks the tools and sets the
  // stall limit.
  for (const bool curl : {true, false}) {
    SCOPED_TRACE(curl ? "curl.exe" : "HttpWebRequest");
    RunFolders folders;
    // Nothing breaks off or stalls here: the one setting in use is the last, throttle_seconds.
    ReleaseAsset installer = Serving(-1, -1, 1, false, 4.0);
    installer.name = kLlvmExe;
    installer.text = BigInstaller(folders.harness / "arguments.txt");
    const Outcome outcome =
        RunLlvmInstaller(folders, {{.path = kLlvmLatestReleasePath, .assets = {installer}}},
                         {curl, TarTool::kBsdtar});
    ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
    SCOPED_TRACE(script_run::JoinedOutput(outcome.run));
    EXPECT_EQ(outcome.run.exit_code, 0);
    // The space in front keeps the size from matching the end of a longer number.
    const std::string total = " " + std::to_string(installer.text.size());
    std::vector<double> partway;  // when records of a part of the file came
    double done = -1;
    for (size_t i = 0; i < outcome.run.lines.size(); ++i) {
      const std::string& line = outcome.run.lines[i];
      if (line.rfind("[DOWNLOAD] ", 0) == 0) {
        EXPECT_NE(line.find(total), std::string::npos) << line;
        // A record of 0 bytes may come before the first data and says nothing about when data
        // arrived.
        if (line.rfind("[DOWNLOAD] 0 ", 0) != 0) partway.push_back(outcome.run.line_seconds[i]);
      }
      // The trailing space ends the number, so a size that merely begins with the same digits does
      // not count.
      if (line.rfind("[DOWNLOAD-DONE] " + std::to_string(installer.text.size()) + " ", 0) == 0) {
        done = outcome.run.line_seconds[i];
      }
    }
    ASSERT_GE(partway.size(), 2u);
    ASSERT_GT(done, 0);
    // Records held back until the end would have nearly the same time as the last line. The gap of
    // 1.5 s shows that they were written while the download was under way.
    EXPECT_GT(done - partway.front(), 1.5);
  }
}

// --- Visual Studio Build Tools bootstrapper --------------------------------------

struct VsCase {
  std::string name;
  // The status and the signer's subject that the replaced Get-AuthenticodeSignature reports.
  SignatureStandIn signature;
  int installer_exit = 0;
  DownloadTools tools;
  // Differs from installer_exit where the script translates the code, as for 3010, or where the
  // installer does not run.
  int exit_code = 0;  // of the script
  bool runs = true;   // else it fails with the signature message
};
void PrintTo(const VsCase& c, std::ostream* out) { *out << c.name; }

using VsRunTest = ScriptRunTest<VsCase>;

TEST_P(VsRunTest, RunsOnlyAMicrosoftSignedBootstrapper) {
  const VsCase& c = GetParam();
  RunFolders folders;
  ReleaseAsset bootstrapper =
      Text("vs_buildtools.exe",
           script_run::InstallerStandIn(folders.harness / "arguments.txt", c.installer_exit));
  // The route serves one file at a fixed path. There is no release to query and so no digest from
  // one; the signature is what the script goes by.
  const Outcome outcome = RunVsInstaller(
      folders, {{.path = kBootstrapperPath, .file = bootstrapper}}, c.tools, c.signature);
  ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
  const std::string output = script_run::JoinedOutput(outcome.run);
  SCOPED_TRACE(output);

  const std::string exe = (folders.temp / "vs_buildtools.exe").string();
  const std::vector<std::string> calls = script_run::ReadLines(folders.harness / "calls.txt");
  EXPECT_EQ(outcome.run.exit_code, c.exit_code);
  if (c.runs) {
    EXPECT_EQ(
        script_run::TaggedLines(outcome.run, "[TOOLS] "),
        (std::vector<std::string>{
            "[TOOLS] Launching Visual Studio Build Tools installer (UAC prompt may appear)...",
            "[TOOLS] Visual Studio Build Tools exited with code " +
                std::to_string(c.installer_exit) + "."}));
    // The order matters: the signature is looked at before the file is started, not after.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"Get-AuthenticodeSignature " + exe,
                                        "Start-Process " + exe + " -Wait:True -PassThru:True"}));
    // --wait keeps the bootstrapper running until the installation is over, so that its exit code
    // is the result of the installation and not just of its launch.
    EXPECT_EQ(script_run::ReadLines(folders.harness / "arguments.txt"),
              (std::vector<std::string>{"--passive", "--wait", "--norestart", "--nocache", "--add",
                                        "Microsoft.VisualStudio.Workload.VCTools", "--add",
                                        "Microsoft.VisualStudio.Component.VC.CMake.Project",
                                        "--includeRecommended"}));
    // The bootstrapper must be gone after its run.
    EXPECT_EQ(script_run::EntriesUnder(folders.work),
              (std::set<std::string>{"Temp", "Temp/brackenmoore_install_vsbt.ps1", "dest"}));
  } else {
    // Not even the launch line may appear, so the check has to come before the script announces
    // anything.
    EXPECT_EQ(script_run::TaggedLines(outcome.run, "[TOOLS] "), std::vector<std::string>{});
    EXPECT_NE(output.find("The Visual Studio Build Tools bootstrapper is not signed by Microsoft."),
              std::string::npos);
    // The signature was asked for and nothing was started. The missing arguments.txt confirms it
    // from the installer's side.
    EXPECT_EQ(calls, std::vector<std::string>{"Get-AuthenticodeSignature " + exe});
    EXPECT_FALSE(fs::exists(folders.harness / "arguments.txt"));
  }
  // The script sends no User-Agent of its own.
  ASSERT_EQ(outcome.requests.size(), 1u);
  EXPECT_EQ(outcome.requests[0].path, kBootstrapperPath);
  EXPECT_NE(outcome.requests[0].user_agent, kUserAgent);
}

constexpr int kNotRun = 1;  // the exit code of a script ended by its own throw

// A bootstrapper runs only if the status is "Valid" and the subject's organization is exactly
// Microsoft Corporation. The last three rows have a valid status and fail the second part: another
// company, Microsoft in the common name alone, and an organization that only begins with the right
// words. HashMismatch has the right subject and fails the first part. 3010 is the Windows code for
// success with a restart still due; the script turns it into 0 but prints it as it came.
INSTANTIATE_TEST_SUITE_P(
    Cases, VsRunTest,
    ::testing::Values(
        VsCase{"SignedByMicrosoft", {"Valid", kMicrosoftSubject}, 0, kCurlAndTar, 0},
        VsCase{"RestartRequiredCountsAsSuccess", {"Valid", kMicrosoftSubject}, 3010, kNeither, 0},
        VsCase{"OtherExitCodesPassThrough", {"Valid", kMicrosoftSubject}, 87, kCurlAndTar, 87},
        VsCase{"NotSigned", {"NotSigned", ""}, 0, kCurlAndTar, kNotRun, false},
        VsCase{"HashMismatch", {"HashMismatch", kMicrosoftSubject}, 0, kNeither, kNotRun, false},
        VsCase{"ValidSignatureOfAnotherCompany",
               {"Valid", "CN=Contoso Ltd, O=Contoso Ltd, L=Redmond, S=Washington, C=US"},
               0,
               kCurlAndTar,
               kNotRun,
               false},
        VsCase{"MicrosoftOnlyInTheCommonName",
               {"Valid", "CN=Microsoft Corporation, O=Contoso Ltd, C=US"},
               0,
               kCurlAndTar,
               kNotRun,
               false},
        VsCase{"MicrosoftCorporationAsAPrefix",
               {"Valid", "CN=Fabrikam, O=Microsoft Corporation Impersonators, C=US"},
               0,
               kCurlAndTar,
               kNotRun,
               false}),
    [](const ::testing::TestParamInfo<VsCase>& info) { return info.param.name; });

// --- paths ------------------------------------------------------------------------

// Folder names for the temporary folder and the destination that would break
// a script if a value were placed in it unescaped. On Windows the program
// writes scripts in the ANSI code page, which Windows PowerShell 5.1 assumes
// for files without a byte-order mark; pwsh reads such files as UTF-8, and
// the narrow text on Linux is UTF-8, so the non-ASCII names go through the
// same conversion here as there.
struct PathCase {
  std::string name;
  // May name nested folders with slashes; the other characters have to reach the file system
  // exactly as they stand in the table.
  std::string temp;
  std::string dest;
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class PathRunTest : public ScriptRunTest<PathCase> {
 protected:
  // Nothing but the script and `files` in the whole work folder: a broken
  // quote would have created "pwned" or unpacked somewhere else.
  static void ExpectWork(const RunFolders& folders, const std::set<std::string>& files) {
    std::set<std::string> expected = files;
    // The two folders are added here because they exist even when nothing was put in them: the
    // installer scripts are not given `dest` at all. WithParentFolders covers nested names, so
    // "Local Settings/Temp" also brings "Local Settings".
    expected.insert(folders.temp.lexically_relative(folders.work).generic_string());
    expected.insert(folders.dest.lexically_relative(folders.work).generic_string());
    EXPECT_EQ(script_run::EntriesUnder(folders.work), script_run::WithParentFolders(expected));
  }
};

TEST_P(PathRunTest, FilesLandExactlyThere) {
  const PathCase& c = GetParam();
  // Between them, the two runs pass the paths to curl.exe and
  // Invoke-WebRequest, Get-FileHash, tar.exe and Expand-Archive, and
  // Remove-Item: the download and unpack lines the two scripts share.
  {
    // The failing tar.exe makes this one run pass the paths to both unpackers.
    SCOPED_TRACE("portable CMake: curl.exe, then Expand-Archive after tar.exe fails");
    // Each block builds its own folders, so that what one script leaves cannot hide in, or add to,
    // the result of the next.
    RunFolders folders(c.temp, c.dest);
    const Outcome outcome =
        RunPortableTool(folders, kPortableCmakeRelease,
                        {{.path = kPortableCmakeRelease.release_path, .assets = CmakeAssets()}},
                        {true, TarTool::kFailing});
    ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
    EXPECT_EQ(outcome.run.exit_code, 0) << script_run::JoinedOutput(outcome.run);
    std::set<std::string> files = {c.temp + "/brackenmoore_install_cmake.ps1"};
    for (const std::string& file : CmakeFiles(kCmakeStem)) files.insert(c.dest + "/" + file);
    ExpectWork(folders, files);
  }
  {
    SCOPED_TRACE("Corvane SDK: Invoke-WebRequest, then tar.exe");
    RunFolders folders(c.temp, c.dest);
    const Outcome outcome = RunSdkDownload(folders, {SdkRelease("tags/v0.12.0", {SdkZip(kSdkZip)})},
                                           {false, TarTool::kBsdtar});
    ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
    EXPECT_EQ(outcome.run.exit_code, 0) << script_run::JoinedOutput(outcome.run);
    std::set<std::string> files = {c.temp + "/brackenmoore_fetch_corvane.ps1"};
    for (const std::string& file : SdkFiles(kSdkZip)) files.insert(c.dest + "/" + file);
    ExpectWork(folders, files);
  }
  {
    SCOPED_TRACE("LLVM installer");
    RunFolders folders(c.temp, c.dest);
    const Outcome outcome = RunLlvmInstaller(
        folders,
        {{.path = kLlvmLatestReleasePath,
          .assets = {Text(kLlvmExe,
                          script_run::InstallerStandIn(folders.harness / "arguments.txt", 0))}}},
        kCurlAndTar);
    ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
    EXPECT_EQ(outcome.run.exit_code, 0) << script_run::JoinedOutput(outcome.run);
    EXPECT_EQ(script_run::ReadLines(folders.harness / "arguments.txt"),
              std::vector<std::string>{"/S"});
    // Only the script remains: the installer has to be deleted from a folder whose name needs
    // quoting just as much as it did for the download.
    ExpectWork(folders, {c.temp + "/brackenmoore_install_llvm.ps1"});
  }
  {
    SCOPED_TRACE("Visual Studio Build Tools bootstrapper");
    RunFolders folders(c.temp, c.dest);
    const Outcome outcome = RunVsInstaller(
        folders,
        {{.path = kBootstrapperPath,
          .file = Text("vs_buildtools.exe",
                       script_run::InstallerStandIn(folders.harness / "arguments.txt", 0))}},
        kNeither, {"Valid", kMicrosoftSubject});
    ASSERT_TRUE(outcome.started) << outcome.run.lines.at(0);
    EXPECT_EQ(outcome.run.exit_code, 0) << script_run::JoinedOutput(outcome.run);
    // The signature query and the start. VsRunTest compares their text; here the number is enough.
    EXPECT_EQ(script_run::ReadLines(folders.harness / "calls.txt").size(), 2u);
    ExpectWork(folders, {c.temp + "/brackenmoore_install_vsbt.ps1"});
  }
}

// PowerShell takes the typographic quotes U+2018 to U+201B for apostrophes, so they can end a
// single-quoted string and have to be escaped like a plain one. In double quotes a dollar sign or
// a backtick would change the text: "$(New-Item pwned)" would run as a command. An injected
// New-Item leaves an entry named "pwned", which ExpectWork finds when it lands in `work`. The
// slashes in Spaces make nested folders.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathRunTest,
    ::testing::Values(
        PathCase{"Spaces", "Local Settings/Temp", "Program Files (x86)/tools"},
        PathCase{"Apostrophes", "O'Neil's Temp", "it's 'quoted' ''twice''"},
        PathCase{"TypographicApostrophes", "O\u2019Neil\u2019s Temp",
                 "\u2018quoted\u2019 \u201Ahigh\u201B"},
        PathCase{"DollarAndBacktick", "$env:HOME $(New-Item pwned) ${x}", "back`tick `$y `n"},
        PathCase{"SemicolonsAndInjectedCommands", "x'; New-Item pwned; '",
                 "y\u2019; New-Item pwned; \u2019;z"},
        PathCase{"NonAsciiLetters", "J\u00fcrgen \u00c6r\u00f8", "\u30b2\u30fc\u30e0 \u03a9mega"},
        PathCase{"AllAtOnce", "a b'c\u2019d$e`f;g\u00fc", "h i'j\u2018k$(l)`m;n\u00df"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brackenmoore
