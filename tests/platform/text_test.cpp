/*
 * Checks conversions between UTF-8, wide text, paths and the process's ANSI code page. The UTF-8
 * direction puts U+FFFD in place of malformed input, while the code page direction reports failure
 * through an empty result. The code page tests skip themselves unless GetACP gives the page they
 * need, so one run covers at most one of them.
 */
#include "platform/text.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace brackenmoore {
namespace {

TEST(TextTest, Utf8ToWideReplacesMalformedBytes) {
  EXPECT_EQ(Utf8ToWide("\xE2\x80\x94"), L"\u2014");
  EXPECT_EQ(Utf8ToWide("\xFF"), L"\uFFFD");
  EXPECT_EQ(Utf8ToWide(""), L"");
  // Four UTF-8 bytes become two wide units here, a surrogate pair.
  EXPECT_EQ(Utf8ToWide("a\xF0\x9F\x8E\xAE"), L"a\U0001F3AE");
}

TEST(TextTest, PathToUtf8NeverFails) {
  EXPECT_EQ(PathToUtf8(L"C:\\Spiele\\\u4E2D"), "C:\\Spiele\\\xE4\xB8\xAD");
  // An unpaired surrogate becomes U+FFFD.
  EXPECT_EQ(PathToUtf8(std::wstring(L"a\xD800" L"b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8ToPath("C:\\Spiele\\\xE4\xB8\xAD"), std::filesystem::path(L"C:\\Spiele\\\u4E2D"));
}

TEST(TextTest, PathToNarrowFailsOutsideTheCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "needs the Western code page, have " << GetACP();
  const std::filesystem::path path = L"C:\\Spiele\\\u4E2D";
  std::error_code error;
  EXPECT_FALSE(PathToNarrow(path, &error));
  EXPECT_EQ(error.value(), ERROR_NO_UNICODE_TRANSLATION);
  // Best-fit mappings are refused too: U+0101 would otherwise become "a".
  EXPECT_FALSE(PathToNarrow(L"\u0101"));

  EXPECT_EQ(PathToNarrow(L"C:\\Caf\u00e9"), std::string("C:\\Caf\xE9"));
  EXPECT_EQ(NarrowToPath("C:\\Caf\xE9"), std::filesystem::path(L"C:\\Caf\u00e9"));
  // An empty path converts to an empty string, which is a success and differs from the failure
  // result.
  EXPECT_EQ(PathToNarrow(L""), std::string());
}

TEST(TextTest, NarrowToPathRejectsInvalidSequencesInDoubleByteCodePages) {
  if (GetACP() != 932) GTEST_SKIP() << "needs the Japanese code page, have " << GetACP();
  EXPECT_FALSE(NarrowToPath("\x82"));  // a lone lead byte
  EXPECT_EQ(NarrowToPath("\x82\xA0"), std::filesystem::path(L"\u3042"));
}

}  // namespace
}  // namespace brackenmoore
