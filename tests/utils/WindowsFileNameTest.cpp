#include "Utils/WindowsFileName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(WindowsFileNameTest, NamesWindowsWouldRefuseOrMisread) {
    struct Case {
        const wchar_t* name;
        const wchar_t* expected;
    } cases[] = {
        {L"plain.bin", L"plain.bin"},
        {L"x?.bin", L"x_.bin"},
        {L"a<b>c.txt", L"a_b_c.txt"},
        {L"\"quoted\".bin", L"_quoted_.bin"},
        {L"a|b*c.bin", L"a_b_c.bin"},
        {L"dir\\f.bin", L"dir_f.bin"},
        {L"dir/f.bin", L"dir_f.bin"},
        {L"tab\there.bin", L"tab_here.bin"},
        {L"bell\x7f.bin", L"bell_.bin"},
        // A colon would name an alternate data stream of "a".
        {L"a:b.bin", L"a_b.bin"},
        {L"file.bin::$DATA", L"file.bin__$DATA"},
        // Device names, with any extension and in any case.
        {L"nul.bin", L"_nul.bin"},
        {L"NUL", L"_NUL"},
        {L"COM1.txt", L"_COM1.txt"},
        {L"com9", L"_com9"},
        {L"Lpt5.tar.gz", L"_Lpt5.tar.gz"},
        {L"con", L"_con"},
        {L"PRN.log", L"_PRN.log"},
        {L"aux.c", L"_aux.c"},
        {L"nul .txt", L"_nul .txt"},
        {L"COM\u00b9.txt", L"_COM\u00b9.txt"},
        {L"COM0.txt", L"COM0.txt"},
        {L"COM10.txt", L"COM10.txt"},
        {L"console.log", L"console.log"},
        {L"nullable.bin", L"nullable.bin"},
        {L"xnul.bin", L"xnul.bin"},
        // Windows drops trailing dots and spaces by itself, so another file would answer.
        {L"name.", L"name"},
        {L"name. . ", L"name"},
        {L"nul.", L"_nul"},
        {L"...", L"Unknown"},
        {L"", L"Unknown"},
        {L" lead.bin", L" lead.bin"},
        {L"caf\u00e9-\U0001F600.bin", L"caf\u00e9-\U0001F600.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(WindowsFileName(c.name), c.expected);
    }
}

size_t Utf16Units(const std::wstring& str) {
    size_t n = 0;
    for (wchar_t c : str) n += (static_cast<uint32_t>(c) >> 16) != 0 ? size_t{2} : size_t{1};
    return n;
}

TEST(WindowsFileNameTest, LongNamesAreCutKeepingTheExtension) {
    const std::wstring strLong = std::wstring(300, L'a') + L".iso";
    const std::wstring strCut = WindowsFileName(strLong);
    EXPECT_EQ(Utf16Units(strCut), kMaxWindowsNameUnits);
    EXPECT_EQ(strCut, std::wstring(kMaxWindowsNameUnits - 4, L'a') + L".iso");

    // A character outside the basic plane takes two units and is never split.
    std::wstring strWide;
    for (int i = 0; i < 200; ++i) strWide += L"\U0001F600";
    const std::wstring strWideCut = WindowsFileName(strWide + L".bin");
    EXPECT_LE(Utf16Units(strWideCut), kMaxWindowsNameUnits);
    EXPECT_GE(Utf16Units(strWideCut), kMaxWindowsNameUnits - 1);
    EXPECT_EQ(strWideCut.substr(strWideCut.size() - 4), L".bin");
    EXPECT_EQ(WindowsFileName(strWideCut), strWideCut);

    // A long "extension" is no extension: the name is cut at the end.
    const std::wstring strNoExt = L"a." + std::wstring(300, L'b');
    EXPECT_EQ(Utf16Units(WindowsFileName(strNoExt)), kMaxWindowsNameUnits);
    // A cut that ends on a dot or space drops it as well.
    const std::wstring strDots = std::wstring(kMaxWindowsNameUnits - 1, L'a') + L" " + std::wstring(20, L'b');
    EXPECT_EQ(WindowsFileName(strDots), std::wstring(kMaxWindowsNameUnits - 1, L'a'));
}

}  // namespace
