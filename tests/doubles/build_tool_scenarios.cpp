#include "doubles/build_tool_scenarios.h"

#include <fstream>
#include <system_error>

namespace brackenmoore {

namespace {

const std::filesystem::path kBuildDir = L"out\\build\\win-amd64";

}  // namespace

std::filesystem::path CmakeDoubleReleaseDir() { return kBuildDir / L"Release"; }

// A call that should fail a limited number of times replaces the installed scenario with one built
// from a lowered counter. With unstarted_builds = 2, the first build call installs the text for 1,
// the second the text for 0, and the third reaches the normal branch. Each text is nested inside
// the one before it, so recursion depth and text size grow with the counters. run.self must name
// the installed tool whenever a counter is above 0.
ToolScenario CmakeBuildScenario(const CmakeDoubleRun& run) {
  ToolScenario scenario;
  // The build call also contains "--preset win-amd64", so it comes first.
  scenario.When("--build --preset win-amd64-release");
  if (run.unstarted_builds > 0) {
    CmakeDoubleRun next = run;
    --next.unstarted_builds;
    scenario.Write(ToolScenarioFile(run.self), CmakeBuildScenario(next).text())
        .Out("unknown error\r\n")
        .Err("CMake Error: Generator: build tool execution failed, command was: "
             "C:/PROGRA~2/MICROS~1/ninja.exe -j 2 -f build-Release.ninja brackenmoore\r\n\r\n")
        .Exit(1);
  } else {
    for (const std::string& line : run.build_lines) scenario.Out(line + "\r\n");
    // A failing build still prints its lines but writes no game and no DLLs.
    if (run.build_exit == 0) {
      const std::filesystem::path release = CmakeDoubleReleaseDir();
      if (run.game_exe.empty()) {
        scenario.Write(release / L"brackenmoore.exe", "MZ stand-in for the built game");
      } else {
        scenario.Copy(run.game_exe, release / L"brackenmoore.exe");
      }
      for (const std::wstring& dll : run.dlls) scenario.Write(release / dll, "MZ stand-in DLL");
    }
    scenario.Exit(run.build_exit);
  }

  scenario.When("--preset win-amd64");
  // The build counter has to be used up first. With both counters at 1, a configure call made
  // before the first build call takes one of the branches below, and one made after it comes here.
  if (run.unstarted_builds == 0 && run.unstarted_configures > 0) {
    CmakeDoubleRun next = run;
    --next.unstarted_configures;
    scenario.Write(ToolScenarioFile(run.self), CmakeBuildScenario(next).text())
        .Err("CMake Error at CMakeLists.txt:10 (project):\r\n  Running\r\n\r\n"
             "   'C:/PROGRA~2/MICROS~1/ninja.exe' '--version'\r\n\r\n"
             "  failed with:\r\n\r\n   resource busy or locked\r\n\r\n\r\n"
             "-- Configuring incomplete, errors occurred!\r\n")
        .Exit(1);
  } else if (run.configure_exit == 0) {
    for (const std::string& name : run.print_env) scenario.Out(name + "=").OutEnv(name).Out("\r\n");
    scenario.Out("-- Configuring done (0.4s)\r\n-- Generating done (0.1s)\r\n");
    if (!run.cxx_compiler.empty()) {
      scenario.Write(kBuildDir / L"CMakeCache.txt",
                     "# This is the CMakeCache file.\n"
                     "CMAKE_CXX_COMPILER:FILEPATH=" +
                         run.cxx_compiler + "\n");
    }
  } else {
    scenario.Err(
        "CMake Error: Could not find a package configuration file provided by "
        "\"corvane\"\r\n-- Configuring incomplete, errors occurred!\r\n");
  }
  scenario.Exit(run.configure_exit);

  scenario.Otherwise().Err("CMake Error: unexpected arguments\r\n").Exit(1);
  return scenario;
}

}  // namespace brackenmoore

namespace brackenmoore {

namespace {

namespace fs = std::filesystem;

// Hard links where possible: the CMake modules are some 1,600 files.
bool LinkOrCopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  // The copy sets ec afresh, so a failed create_directories matters only if it keeps the copy from
  // working. Hard links cannot cross file systems, which is a case the plain copy below covers.
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::create_hard_links |
               fs::copy_options::overwrite_existing,
           ec);
  if (!ec) return true;
  ec.clear();
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// A linked target shares its contents with the source, so a placed file must be replaced, not
// edited in place, or the installed tool changes with it.
bool LinkOrCopyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // create_hard_link fails on an existing name, and copy_file refuses a target that is the same
  // file as its source, so an old target goes first. A missing one is no error for remove.
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  if (!ec) return true;
  ec.clear();
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// A folder that cannot be created shows up as a failed open, so ec is not read. The stream is
// closed before its state is tested because buffered bytes may be written, and fail, only at that
// point.
bool WriteFileBytes(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

bool PlaceRealCmake(const fs::path& bin_dir) {
  const fs::path root = BM_WINDOWS_CMAKE_ROOT;
  if (!LinkOrCopyFile(root / L"bin" / L"cmake.exe", bin_dir / L"cmake.exe")) return false;
  // Configuring and building need the modules and templates, not the help.
  const fs::path share = fs::path(L"share") / L"cmake-4.0";
  // For a bin_dir of tools/bin this gives tools/share/cmake-4.0. A trailing separator would make
  // parent_path return tools/bin itself, so callers pass the folder without one.
  const fs::path target = bin_dir.parent_path() / share;
  return LinkOrCopyTree(root / share / L"Modules", target / L"Modules") &&
         LinkOrCopyTree(root / share / L"Templates", target / L"Templates");
}

bool PlaceRealNinja(const fs::path& dir) {
  return LinkOrCopyFile(fs::path(BM_WINDOWS_NINJA_EXE), dir / L"ninja.exe");
}

ToolScenario CompilerScenario(const CompilerRun& run, std::string_view triple) {
  ToolScenario scenario;
  scenario.When("-dumpmachine").Out(triple);
  // This rule has to precede Otherwise, which would answer the same compile with an object file.
  if (!run.failing_source.empty()) {
    scenario.When(run.failing_source)
        .Err(run.failing_source + "(12,3): error: use of undeclared identifier 'kMissing'\r\n" +
             "1 error generated.\r\n")
        .Exit(1);
  }
  scenario.When("-o Release\\brackenmoore.exe");
  if (run.link_fails) {
    scenario.Err("lld-link: error: undefined symbol: corvane_missing_export\r\n").Exit(1);
  } else if (!run.links_game) {
    scenario.Exit(0);
  } else if (run.game_exe.empty()) {
    scenario.WriteOutput("MZ built game");
  } else {
    scenario.CopyOutput(run.game_exe);
  }
  // Any command line not matched above is treated as a compile, so an unexpected one gets an
  // object file here, where the CMake scenario answers with an error.
  scenario.Otherwise().WriteOutput("stand-in object");
  return scenario;
}

bool PlaceCompiler(const fs::path& dir, const ToolScenario& scenario) {
  return InstallToolDouble(dir / L"clang++.exe", scenario) &&
         InstallToolDouble(dir / L"clang.exe", scenario) &&
         InstallToolDouble(dir / L"llvm-rc.exe");
}

fs::path WriteStandInCompilerToolchain(const fs::path& folder) {
  const fs::path file = folder / L"stand-in-compiler.cmake";
  // COMPILER_ID_RUN keeps CMake from identifying the compiler, COMPILER_FORCED and COMPILER_WORKS
  // from test-compiling, and ABI_COMPILED from probing the ABI. What those steps would have found,
  // such as the pointer size, the default standards and the feature lists, therefore has to be set
  // by hand and kept consistent.
  WriteFileBytes(file, R"(# The tool double as clang 19 targeting MSVC with a GNU-style command line.
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_ID Clang)
  set(CMAKE_${lang}_COMPILER_VERSION 19.1.5)
  set(CMAKE_${lang}_COMPILER_ID_RUN TRUE)
  set(CMAKE_${lang}_COMPILER_FORCED TRUE)
  set(CMAKE_${lang}_COMPILER_WORKS TRUE)
  set(CMAKE_${lang}_SIMULATE_ID MSVC)
  set(CMAKE_${lang}_SIMULATE_VERSION 19.40)
  set(CMAKE_${lang}_COMPILER_FRONTEND_VARIANT GNU)
  set(CMAKE_${lang}_COMPILER_ARCHITECTURE_ID x64)
  set(CMAKE_${lang}_ABI_COMPILED TRUE)
  set(CMAKE_${lang}_SIZEOF_DATA_PTR 8)
endforeach()
set(CMAKE_SIZEOF_VOID_P 8)
set(CMAKE_C_STANDARD_COMPUTED_DEFAULT 17)
set(CMAKE_CXX_STANDARD_COMPUTED_DEFAULT 17)
set(CMAKE_C_COMPILE_FEATURES c_std_90 c_std_99 c_std_11 c_std_17 c_std_23)
set(CMAKE_CXX_COMPILE_FEATURES cxx_std_98 cxx_std_11 cxx_std_14 cxx_std_17 cxx_std_20 cxx_std_23)
set(CMAKE_CXX20_COMPILE_FEATURES cxx_std_20)
)");
  return file;
}

bool PlaceStubSdk(const fs::path& root, std::string_view runtime_dll) {
  // Copied: a test may change or damage its SDK.
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::copy(fs::path(BM_STUB_SDK_ROOT), root,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  if (runtime_dll.empty()) return true;
  // Written after the copy so that these bytes win over a stub file of the same name. The .lib is
  // just the archive signature, a library without members.
  return WriteFileBytes(root / L"bin" / L"corvane_runtime.dll", runtime_dll) &&
         WriteFileBytes(root / L"lib" / L"corvane_runtime.lib", "!<arch>\n");
}

}  // namespace brackenmoore
