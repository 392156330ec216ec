// Reads the version resource of the built BrackenmooreRecompSetup.exe the way
// Explorer's Details tab does, and holds it against project()'s version, which
// the build passes in as BM_PROJECT_VERSION ("0.1.0").

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/program_runner.h"

namespace brackenmoore {
namespace {

// The four numbers Windows shows for BM_PROJECT_VERSION, the missing ones 0.
std::array<WORD, 4> ProjectVersionNumbers() {
  // Value-initialised to zeros, so "0.1.0" fills the first three and leaves the fourth at 0. Parts
  // beyond the fourth are ignored.
  std::array<WORD, 4> numbers{};
  std::istringstream in(BM_PROJECT_VERSION);
  std::string part;
  for (size_t i = 0; i < numbers.size() && std::getline(in, part, '.'); ++i) {
    numbers[i] = static_cast<WORD>(std::stoul(part));
  }
  return numbers;
}

std::wstring ProjectVersionText() {
  std::wstring text;
  for (WORD number : ProjectVersionNumbers()) {
    if (!text.empty()) text += L'.';
    text += std::to_wstring(number);
  }
  return text;
}

// Loads the whole version block once per test. VerQueryValueW hands out pointers into data_, so
// the buffer must stay alive and unresized while a test uses them. A fatal failure in SetUp skips
// the test body.
class VersionResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring exe = (BinaryDirectory() / "BrackenmooreRecompSetup.exe").wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource (error " << GetLastError() << ")";
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, data_.data()));
  }

  // A string of the resource, looked up under the first language and code
  // page that its Translation value declares, as readers of it do.
  std::optional<std::wstring> StringValue(const wchar_t* name) {
    struct Translation {
      WORD language;
      WORD code_page;
    };
    Translation* translation = nullptr;
    UINT bytes = 0;
    // The size check makes sure that one complete language and code page pair is there before it
    // is read.
    if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &bytes) ||
        bytes < sizeof(Translation)) {
      return std::nullopt;
    }
    wchar_t key[128];
    // Both numbers are padded to four hexadecimal digits to form the table's name; language 0x0409
    // with code page 0x04b0 gives 040904b0.
    std::swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                  translation->code_page, name);
    wchar_t* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(data_.data(), key, reinterpret_cast<void**>(&value), &chars)) {
      return std::nullopt;
    }
    // Copies the text up to its terminator, so the result does not depend on the buffer.
    return std::wstring(value);
  }

  std::vector<BYTE> data_;
};

TEST_F(VersionResourceTest, NumbersAreTheProjectVersion) {
  VS_FIXEDFILEINFO* info = nullptr;
  UINT bytes = 0;
  ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\", reinterpret_cast<void**>(&info), &bytes));
  ASSERT_GE(bytes, sizeof(VS_FIXEDFILEINFO));
  // The documented signature of this structure, checked before its other fields are trusted.
  ASSERT_EQ(info->dwSignature, 0xFEEF04BDu);

  const std::array<WORD, 4> v = ProjectVersionNumbers();
  const DWORD most = MAKELONG(v[1], v[0]);
  const DWORD least = MAKELONG(v[3], v[2]);
  EXPECT_EQ(info->dwFileVersionMS, most);
  EXPECT_EQ(info->dwFileVersionLS, least);
  EXPECT_EQ(info->dwProductVersionMS, most);
  EXPECT_EQ(info->dwProductVersionLS, least);
  EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResourceTest, StringsNameTheProgramAndItsVersion) {
  struct Case {
    const wchar_t* name;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"FileVersion", ProjectVersionText()},
      {L"ProductVersion", ProjectVersionText()},
      {L"ProductName", L"BrackenmooreRecomp Setup"},
      {L"OriginalFilename", L"BrackenmooreRecompSetup.exe"},
  };
  for (const Case& c : cases) {
    // A missing string comes back as nullopt, which is unequal to any expected text, so it fails
    // here without being dereferenced.
    EXPECT_EQ(StringValue(c.name), c.expected) << "string " << std::wstring(c.name);
  }
}

TEST_F(VersionResourceTest, DescriptionAndCopyrightAreFilledIn) {
  for (const wchar_t* name : {L"FileDescription", L"LegalCopyright"}) {
    const std::optional<std::wstring> value = StringValue(name);
    // Must be fatal, because the next line dereferences the value. The wording itself is left
    // open; only an absent or empty text fails.
    ASSERT_TRUE(value.has_value()) << "string " << std::wstring(name);
    EXPECT_FALSE(value->empty()) << "string " << std::wstring(name);
  }
}

}  // namespace
}  // namespace brackenmoore
