/*
 * Checks shortcut creation against the current user's real desktop folder and reads the result
 * back through the shell's own link object. The fixture deletes the link before and after each
 * case, so every case starts without one, and a shortcut of the same name that was already there
 * is deleted too. Cases that run at the same time would share this one link.
 */
#include "game_build/desktop_shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <thread>

namespace brackenmoore {
namespace {

namespace fs = std::filesystem;

fs::path DesktopLink() {
  wchar_t desktop[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop);
  return fs::path(desktop) / kShortcutFileName;
}

struct LinkContents {
  std::wstring target;
  std::wstring working_dir;
  std::wstring description;
};

LinkContents ReadLink(const fs::path& link_path) {
  // A step that fails leaves the strings empty, so the comparison in the calling case fails
  // instead of this helper reporting an error.
  LinkContents contents;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      if (SUCCEEDED(file->Load(link_path.c_str(), STGM_READ))) {
        wchar_t text[MAX_PATH] = {};
        link->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH);
        contents.target = text;
        link->GetWorkingDirectory(text, MAX_PATH);
        contents.working_dir = text;
        link->GetDescription(text, MAX_PATH);
        contents.description = text;
      }
      file->Release();
    }
    // Both interfaces are released before CoUninitialize, since COM pointers must not be used once
    // the apartment is closed.
    link->Release();
  }
  CoUninitialize();
  return contents;
}

class DesktopShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an error code, removing a link that does not exist is no failure and nothing throws.
    std::error_code ec;
    fs::create_directories(DesktopLink().parent_path(), ec);
    fs::remove(DesktopLink(), ec);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(DesktopLink(), ec);
  }
};

TEST_F(DesktopShortcutTest, CreatedAgainPointsAtTheLatestTarget) {
  ASSERT_TRUE(CreateDesktopShortcut(L"C:\\Games\\Old\\brackenmoore.exe", L"C:\\Games\\Old"));
  ASSERT_TRUE(CreateDesktopShortcut(L"C:\\Games\\New\\brackenmoore.exe", L"C:\\Games\\New"));
  const LinkContents link = ReadLink(DesktopLink());
  EXPECT_EQ(link.target, L"C:\\Games\\New\\brackenmoore.exe");
  EXPECT_EQ(link.working_dir, L"C:\\Games\\New");
  EXPECT_EQ(link.description, L"BrackenmooreRecomp (Native PC Recompilation)");
  size_t links = 0;
  for (const auto& entry : fs::directory_iterator(DesktopLink().parent_path())) {
    if (entry.path().filename() == kShortcutFileName) ++links;
  }
  EXPECT_EQ(links, 1u);
}

TEST_F(DesktopShortcutTest, WorksInAMultithreadedApartmentAndLeavesItAlone) {
  bool created = false;
  HRESULT after = E_FAIL;
  // A thread keeps the apartment kind it joined, so the multithreaded one gets its own thread and
  // ReadLink can still open a single-threaded one on the test's thread.
  std::thread worker([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    created = CreateDesktopShortcut(L"C:\\Games\\brackenmoore.exe", L"C:\\Games");
    // Still in the multithreaded apartment: joining it again says so.
    after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE counts as a successful join too, so the two joins need two calls to leave.
    CoUninitialize();
    CoUninitialize();
  });
  worker.join();
  EXPECT_TRUE(created);
  // S_OK would mean the apartment had been left during the call, and RPC_E_CHANGED_MODE that its
  // kind had changed.
  EXPECT_EQ(after, S_FALSE);
  EXPECT_EQ(ReadLink(DesktopLink()).target, L"C:\\Games\\brackenmoore.exe");
}

}  // namespace
}  // namespace brackenmoore
