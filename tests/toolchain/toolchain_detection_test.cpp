/*
 * Checks how the build tools are found on a simulated machine, whose folders, search path and
 * Visual Studio locator each test fills before it runs detection. Tool doubles answer the locator
 * and clang queries and record their command lines, so the tests check the questions asked as well
 * as the folders returned. Most tests go through DetectToolchain, while the portable, search path
 * and clang checks are also called directly. Tests that go through several machines reset them
 * between cases, because a leftover tool could satisfy the next search.
 */
#include "toolchain/toolchain_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/text_encoding.h"
#include "toolchain/powershell_scripts.h"
#include "toolchain/toolchain_world.h"

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

// The report blocks are compared as exact text. Each ends with a line end, so the report is simply
// the blocks of the missing tools joined in a fixed order: Visual Studio, clang, CMake, Ninja.
constexpr char kVsBlock[] =
    "  - Visual Studio Build Tools (Desktop development with C++ / MSVC + Windows SDK)\n"
    "    Install: winget install Microsoft.VisualStudio.2022.BuildTools --override \"--wait "
    "--passive --add Microsoft.VisualStudio.Workload.VCTools --includeRecommended\"\n";
constexpr char kClangBlock[] =
    "  - LLVM / Clang (clang++.exe)\n    Install: winget install LLVM.LLVM\n";
constexpr char kCmakeBlock[] = "  - CMake (>= 3.25)\n    Install: winget install Kitware.CMake\n";
constexpr char kNinjaBlock[] = "  - Ninja Build\n    Install: winget install Ninja-build.Ninja\n";

// The first query accepts only an installation that has the C++ tools.
constexpr char kLocatorWithCppTools[] =
    "\"C:\\Program Files (x86)\\Microsoft Visual Studio\\Installer\\vswhere.exe\" -latest "
    "-products * -requires Microsoft.VisualStudio.Component.VC.Tools.x86.x64 -property "
    "installationPath";
// The second query drops that requirement. It is asked only when the first gives no folder,
// because such an installation can still supply CMake and Ninja.
constexpr char kLocatorAnyInstallation[] =
    "\"C:\\Program Files (x86)\\Microsoft Visual Studio\\Installer\\vswhere.exe\" -latest "
    "-products * -property installationPath";

using ToolchainDetectionTest = ToolchainWorld;

TEST_F(ToolchainDetectionTest, NothingInstalledReportsAllFourToolsInOrder) {
  const ToolchainPaths paths = DetectToolchain(tools_);
  EXPECT_TRUE(paths.vcvars64_bat.empty());
  EXPECT_TRUE(paths.clang_dir.empty());
  EXPECT_TRUE(paths.cmake_dir.empty());
  EXPECT_TRUE(paths.ninja_dir.empty());
  EXPECT_FALSE(IsToolchainComplete(paths));
  EXPECT_EQ(paths.missing_report, std::string(kVsBlock) + kClangBlock + kCmakeBlock + kNinjaBlock);
}

TEST_F(ToolchainDetectionTest, InstallationWithoutCppToolsStillLendsItsCmakeAndNinja) {
  const fs::path vs = temp_.path() / L"VS";
  PutFile(VsCmakeDir(vs) / L"cmake.exe");
  PutFile(VsNinjaDir(vs) / L"ninja.exe");
  // The answer to the first query is a bare line end, which must count as no answer and lead to
  // the second query.
  PlaceLocator(ToolScenario()
                   .When("-requires")
                   .Out("\r\n")
                   .Otherwise()
                   .Out(assets::PathToUtf8(vs) + "\r\n"));

  const ToolchainPaths paths = DetectToolchain(tools_);
  EXPECT_TRUE(paths.vcvars64_bat.empty());
  EXPECT_EQ(paths.cmake_dir, VsCmakeDir(vs));
  EXPECT_EQ(paths.ninja_dir, VsNinjaDir(vs));
  // CMake and Ninja come from the installation without C++ tools, so only the other two are
  // reported.
  EXPECT_EQ(paths.missing_report, std::string(kVsBlock) + kClangBlock);

  const std::vector<ToolCall> calls = ReadToolCalls(kVsWherePath);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command_line, kLocatorWithCppTools);
  EXPECT_EQ(calls[1].command_line, kLocatorAnyInstallation);
}

TEST_F(ToolchainDetectionTest, LocatorAnswerLosesTrailingLineEndsAndSpacesOnly) {
  const fs::path vs = temp_.path() / L"Visual Studio \u00fc";
  PutFile(Vcvars(vs));
  const std::string folder = assets::PathToUtf8(vs);
  // Trimming works from the end only: a folder followed by spaces, CR LF and blank lines comes
  // down to the folder, while a leading space stays and makes it a path where no vcvars file
  // exists.
  const struct {
    const char* name;
    std::string answer;
    bool found;
  } cases[] = {
      {"CR LF", folder + "\r\n", true},
      {"spaces and blank lines", folder + "  \r\n \r\n\n", true},
      {"no line end", folder, true},
      {"leading space stays part of the folder", " " + folder + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceLocator(ToolScenario().Out(c.answer));
    const ToolchainPaths paths = DetectToolchain(tools_);
    EXPECT_EQ(paths.vcvars64_bat, c.found ? Vcvars(vs) : fs::path());
    // The count also holds for the answer with the leading space: any text left after trimming
    // ends the questions, even if the folder turns out to be useless. Placing the locator again
    // must start a new call record, or the count would grow with each case.
    EXPECT_EQ(ReadToolCalls(kVsWherePath).size(), 1u);  // the first query answered
  }
}

TEST_F(ToolchainDetectionTest, ClangMustTargetMsvcAndComeWithClangExe) {
  // The target is compared without regard to case and with or without a line end. An empty answer
  // is refused like a wrong one.
  const struct {
    const char* name;
    const char* triple;
    bool with_clang_exe;
    bool accepted;
  } cases[] = {
      {"MSVC target", kMsvcTriple, true, true},
      {"upper-case answer", "X86_64-PC-WINDOWS-MSVC", true, true},
      {"MinGW target", "x86_64-w64-windows-gnu\r\n", true, false},
      {"no answer", "", true, false},
      {"clang++ without clang.exe", kMsvcTriple, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder for each case keeps the files and call records of the cases apart.
    const fs::path dir = temp_.path() / std::to_wstring(++n);
    PlaceClang(dir, c.triple);
    if (!c.with_clang_exe) fs::remove(dir / L"clang.exe");
    EXPECT_EQ(IsMsvcClangDir(dir), c.accepted);
    const std::vector<ToolCall> calls = ReadToolCalls(dir / L"clang++.exe");
    if (c.with_clang_exe) {
      ASSERT_EQ(calls.size(), 1u);
      std::string expected = "\"";  // built step by step: GCC 12 warns wrongly on "x" + string
      expected += assets::PathToUtf8(dir / L"clang++.exe") + "\" -dumpmachine";
      EXPECT_EQ(calls[0].command_line, expected);
    } else {
      // The missing clang.exe is noticed before clang++ is started, so no process is spent on a
      // folder that cannot be accepted.
      EXPECT_TRUE(calls.empty());
    }
  }
  // An empty path is a valid question with the answer no.
  EXPECT_FALSE(IsMsvcClangDir(fs::path()));
}

TEST_F(ToolchainDetectionTest, ClangCandidatesAreTriedInOrder) {
  const char* kGnu = "x86_64-w64-windows-gnu\r\n";
  // A candidate with the wrong target is passed over and does not end the search: in the second
  // case the GNU clang in LLVM's folder gives way to Visual Studio's. With only a GNU clang on the
  // search path, the result is an empty path.
  const struct {
    const char* name;
    const char* llvm;  // triple of each candidate; nullptr: not there
    const char* vs;
    const char* portable;
    const char* on_path;
    const char* expected;  // "llvm", "vs", "portable", "path" or ""
  } cases[] = {
      {"LLVM's standard folder wins over Visual Studio's clang", kMsvcTriple, kMsvcTriple,
       kMsvcTriple, kMsvcTriple, "llvm"},
      {"Visual Studio's clang next", kGnu, kMsvcTriple, kMsvcTriple, nullptr, "vs"},
      {"then the portable one", nullptr, nullptr, kMsvcTriple, kMsvcTriple, "portable"},
      {"then the search path", nullptr, kGnu, nullptr, kMsvcTriple, "path"},
      {"a non-MSVC clang on the search path is refused", nullptr, nullptr, nullptr, kGnu, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMachine();

    // Visual Studio is there in every case, so its clang folder is always a candidate; only the
    // clang inside it comes and goes.
    const fs::path vs = PlaceVisualStudio(/*with_vcvars=*/true);
    const fs::path portable = tools_ / L"llvm" / L"bin";
    if (c.llvm) PlaceClang(kStandardLlvmBinDir, c.llvm);
    if (c.vs) PlaceClang(VsClangDir(vs), c.vs);
    if (c.portable) PlaceClang(portable, c.portable);
    if (c.on_path) PlaceClang(path_dir_, c.on_path);

    const std::string expected = c.expected;
    const fs::path want = expected == "llvm"       ? fs::path(kStandardLlvmBinDir)
                          : expected == "vs"       ? VsClangDir(vs)
                          : expected == "portable" ? portable
                          : expected == "path"     ? path_dir_
                                                   : fs::path();
    EXPECT_EQ(DetectToolchain(tools_).clang_dir, want);
  }
}

TEST_F(ToolchainDetectionTest, CmakeAndNinjaSourcesAreTriedInOrder) {
  // The flags place CMake and Ninja together, so one row checks the order of sources for both.
  const struct {
    const char* name;
    bool in_vs, portable, on_path, program_files;
    const char* expected;  // "vs", "portable", "path", "program files" or ""
    // The default lets the rows that do not deal with unfinished downloads leave this out.
    bool unpack_finished = true;  // Setup's mark beside the portable tools
  } cases[] = {
      {"Visual Studio's tools are not replaced", true, true, true, true, "vs"},
      {"portable before the search path", false, true, true, true, "portable"},
      {"search path before the standard install", false, false, true, true, "path"},
      {"standard install last", false, false, false, true, "program files"},
      {"none", false, false, false, false, ""},
      // A download that was stopped while unpacking is not used.
      {"unfinished portable tools are passed over", false, true, true, false, "path", false},
      {"unfinished portable tools alone are none", false, true, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetMachine();

    // There is no vcvars file here, so these cases also show that CMake and Ninja do not depend on
    // the C++ tools.
    const fs::path vs = PlaceVisualStudio(/*with_vcvars=*/false);
    if (c.in_vs) {
      PutFile(VsCmakeDir(vs) / L"cmake.exe");
      PutFile(VsNinjaDir(vs) / L"ninja.exe");
    }
    if (c.portable) {
      PutFile(tools_ / L"cmake" / L"cmake-3.31.0-windows-x86_64" / L"bin" / L"cmake.exe");
      PutFile(tools_ / L"ninja" / L"ninja.exe");
      if (c.unpack_finished) {
        // The mark lies at the top of each tool's own folder, not next to cmake.exe in its bin
        // folder, so each tool is judged separately.
        PutFile(tools_ / L"cmake" / kUnpackFinishedMarker);
        PutFile(tools_ / L"ninja" / kUnpackFinishedMarker);
      }
    }
    if (c.on_path) {
      PutFile(path_dir_ / L"cmake.exe");
      PutFile(path_dir_ / L"ninja.exe");
    }
    if (c.program_files) {
      PutFile(fs::path(kStandardCmakeBinDir) / L"cmake.exe");
      PutFile(L"C:\\Program Files\\Ninja\\ninja.exe");  // not a place Ninja is looked for
    }

    const ToolchainPaths paths = DetectToolchain(tools_);
    const std::string expected = c.expected;
    if (expected == "vs") {
      EXPECT_EQ(paths.cmake_dir, VsCmakeDir(vs));
      EXPECT_EQ(paths.ninja_dir, VsNinjaDir(vs));
    } else if (expected == "portable") {
      EXPECT_EQ(paths.cmake_dir, tools_ / L"cmake" / L"cmake-3.31.0-windows-x86_64" / L"bin");
      EXPECT_EQ(paths.ninja_dir, tools_ / L"ninja");
    } else if (expected == "path") {
      EXPECT_EQ(paths.cmake_dir, path_dir_);
      EXPECT_EQ(paths.ninja_dir, path_dir_);
    } else if (expected == "program files") {
      EXPECT_EQ(paths.cmake_dir, fs::path(kStandardCmakeBinDir));
      // CMake is the only one of the two with a standard install folder as a last resort.
      EXPECT_TRUE(paths.ninja_dir.empty());
    } else {
      EXPECT_TRUE(paths.cmake_dir.empty());
      EXPECT_TRUE(paths.ninja_dir.empty());
    }
  }
}

TEST_F(ToolchainDetectionTest, PortableToolIsFoundFlatOrInOneTopFolder) {
  const fs::path cmake = tools_ / L"cmake";
  // A loose file and a folder without the program come first in any listing
  // order only by chance; both must be passed over.
  PutFile(cmake / L"readme.txt");
  fs::create_directories(cmake / L"empty-folder");
  PutFile(cmake / L"cmake-3.30.1-windows-x86_64" / L"bin" / L"cmake.exe");
  PutFile(cmake / L"cmake-3.31.0-windows-x86_64" / L"bin" / L"cmake.exe");
  PutFile(cmake / L"deeper" / L"one-more" / L"bin" / L"cmake.exe");  // too deep
  // Two versioned folders both qualify, and the order of a directory listing is unspecified. The
  // test therefore walks the folder the same way to learn which comes first instead of expecting
  // the newer version.
  fs::path first_listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(cmake)) {
    // True only for names that begin with cmake-, which leaves out the loose file, the empty
    // folder and the one nested too deep.
    if (entry.path().filename().native().rfind(L"cmake-", 0) == 0) {
      first_listed = entry.path() / L"bin";
      break;
    }
  }
  EXPECT_EQ(FindPortableTool(tools_, L"cmake", L"bin\\cmake.exe"), first_listed);

  PutFile(tools_ / L"ninja" / L"ninja.exe");
  EXPECT_EQ(FindPortableTool(tools_, L"ninja", L"ninja.exe"), tools_ / L"ninja");
  // The versioned folders are still there, so this shows that a program directly in the tool's
  // folder is preferred to one in a top folder.
  PutFile(cmake / L"bin" / L"cmake.exe");
  EXPECT_EQ(FindPortableTool(tools_, L"cmake", L"bin\\cmake.exe"), cmake / L"bin");

  EXPECT_EQ(FindPortableTool(tools_, L"llvm", L"bin\\clang++.exe"), std::nullopt);
  // An empty tools folder must give nothing, not a search relative to the current folder.
  EXPECT_EQ(FindPortableTool(fs::path(), L"ninja", L"ninja.exe"), std::nullopt);
  PutFile(tools_ / L"file-not-folder");
  // A plain file where the tool's folder should be counts as not found and must not raise a file
  // system error.
  EXPECT_EQ(FindPortableTool(tools_, L"file-not-folder", L"x.exe"), std::nullopt);
}

TEST_F(ToolchainDetectionTest, SearchPathGivesTheFolderOfTheFirstMatch) {
  const fs::path second = temp_.path() / L"second";
  PutFile(path_dir_ / L"ninja.exe");
  PutFile(second / L"ninja.exe");
  PutFile(second / L"only-here.exe");
  // Both folders hold ninja.exe, so the order in PATH decides; only-here.exe shows that the search
  // goes on after a folder without a match.
  env_.Set(L"PATH", path_dir_.native() + L";" + second.native());
  EXPECT_EQ(FindOnPath(L"ninja.exe"), path_dir_);
  EXPECT_EQ(FindOnPath(L"only-here.exe"), second);
  EXPECT_EQ(FindOnPath(L"bm-nowhere.exe"), std::nullopt);
}

}  // namespace
}  // namespace brackenmoore
