/*
 * Checks string functions for URLs and download names by feeding them tables of inputs and
 * comparing each result with a written-out expectation. The loops put the row's input in a
 * SCOPED_TRACE, so a failure names the row that broke, and they use EXPECT so the remaining rows
 * still run. The tests share no state and can run in any order.
 */
#include "Utils/UrlText.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

namespace {

// RFC 3986 section 5.4's examples against its base, and the forms servers send.
TEST(UrlTextTest, ResolveUriReference) {
    // The rows keep pointers from c_str(), so this string must outlive the table and stay
    // unchanged. Its path and query show which parts a reference replaces: "g" drops everything
    // after the last slash, giving /b/c/g, while "?y" keeps d;p and swaps only the query.
    const std::wstring kBase = L"http://a/b/c/d;p?q";
    struct Case {
        const wchar_t* base;
        const wchar_t* ref;
        const wchar_t* expected;
    } cases[] = {
        {kBase.c_str(), L"g:h", L"g:h"},
        {kBase.c_str(), L"g", L"http://a/b/c/g"},
        {kBase.c_str(), L"./g", L"http://a/b/c/g"},
        {kBase.c_str(), L"g/", L"http://a/b/c/g/"},
        {kBase.c_str(), L"/g", L"http://a/g"},
        {kBase.c_str(), L"//g", L"http://g"},
        {kBase.c_str(), L"?y", L"http://a/b/c/d;p?y"},
        {kBase.c_str(), L"g?y", L"http://a/b/c/g?y"},
        {kBase.c_str(), L"#s", L"http://a/b/c/d;p?q#s"},
        {kBase.c_str(), L"", L"http://a/b/c/d;p?q"},
        {kBase.c_str(), L".", L"http://a/b/c/"},
        {kBase.c_str(), L"..", L"http://a/b/"},
        {kBase.c_str(), L"../g", L"http://a/b/g"},
        {kBase.c_str(), L"../../g", L"http://a/g"},
        {kBase.c_str(), L"../../../g", L"http://a/g"},
        {kBase.c_str(), L"/./g", L"http://a/g"},
        {kBase.c_str(), L"/../g", L"http://a/g"},
        {kBase.c_str(), L"g..", L"http://a/b/c/g.."},
        {kBase.c_str(), L"./../g", L"http://a/b/g"},
        {kBase.c_str(), L"g/../h", L"http://a/b/c/h"},
        {kBase.c_str(), L"http:g", L"http:g"},
        // What the old rule got wrong: "http" inside a path, a capital scheme, "../".
        {L"http://127.0.0.1:8080/x/y", L"/pub/http_t.bin", L"http://127.0.0.1:8080/pub/http_t.bin"},
        {L"https://h/x", L"HTTPS://other/f", L"HTTPS://other/f"},
        {L"http://[::1]:8080/dir/start", L"../ok/t.bin", L"http://[::1]:8080/ok/t.bin"},
        {L"http://u:p@h:81", L"f.bin", L"http://u:p@h:81/f.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(std::wstring(c.base) + L" + " + c.ref));
        EXPECT_EQ(c.expected, ResolveUriReference(c.base, c.ref));
    }
    // A scheme may be in capitals, must begin with a letter, and must reach its colon before any
    // slash, so "/a:b" is a path.
    EXPECT_TRUE(HasUriScheme(L"HTTP://x"));
    EXPECT_FALSE(HasUriScheme(L"/a:b"));
    EXPECT_FALSE(HasUriScheme(L"1x:y"));
}

TEST(UrlTextTest, PercentDecodeUtf8) {
    // Decoding never fails as a whole: bytes that form no valid UTF-8 keep their escapes while
    // their neighbours are still decoded. In "bad%C3%28" the %C3 stays as text, but %28 becomes
    // "(".
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"my%20file%20%C3%A9.bin", L"my file \x00e9.bin"},
        {L"%E4%B8%8B%E8%BD%BD.zip", L"\x4e0b\x8f7d.zip"},
        {L"%F0%9F%98%80", L"\U0001F600"},
        {L"bad%C3%28", L"bad%C3("},      // a lead byte without its continuation
        {L"%C0%AF", L"%C0%AF"},          // overlong
        {L"%ED%A0%80", L"%ED%A0%80"},    // a surrogate
        {L"%FF%41", L"%FFA"},
        {L"100%", L"100%"},
        {L"%4", L"%4"},
        {L"%zz", L"%zz"},
        {L"a%2fb", L"a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.in));
        EXPECT_EQ(c.out, PercentDecodeUtf8(c.in));
    }
}

TEST(UrlTextTest, ContentDispositionFileName) {
    // The extended filename* wins over filename in either order. It gives way when its charset is
    // unsupported or its bytes do not decode, and an empty result means that no name was found.
    struct Case {
        const wchar_t* value;
        const wchar_t* name;
    } cases[] = {
        {L"attachment; filename=\"a b.pdf\"", L"a b.pdf"},
        {L"attachment; filename=plain.txt", L"plain.txt"},
        {L"attachment;filename=\"q\\\"uote.txt\"", L"q\"uote.txt"},
        {L"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt", L"\x20ac rates.txt"},
        {L"attachment; filename*=utf-8'en'x.bin; filename=\"y.bin\"", L"x.bin"},
        {L"attachment; filename=\"y.bin\"; filename*=UTF-8''x.bin", L"x.bin"},
        {L"attachment; filename*=iso-8859-1''%E9t%E9.txt", L"\x00e9t\x00e9.txt"},
        {L"attachment; filename*=UTF-8''%C3; filename=fallback.txt", L"fallback.txt"},  // invalid UTF-8
        {L"attachment; filename*=KOI8-R''x; filename=f.txt", L"f.txt"},
        {L"attachment; FILENAME=\"upper.txt\"", L"upper.txt"},
        {L"attachment; size=3; filename=\"s;emi.txt\"", L"s;emi.txt"},
        {L"inline", L""},
        {L"attachment; filename=", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.value));
        EXPECT_EQ(c.name, ContentDispositionFileName(c.value));
    }
}

TEST(UrlTextTest, SafeFileNameAndMaskedPassword) {
    EXPECT_EQ(L"a.bin", SafeFileName(L"a.bin"));
    // An unsuitable name is replaced whole, not repaired. The last literal is split because a hex
    // escape takes every hex digit that follows: "\x85b" would be one character.
    for (const wchar_t* psz : {L"", L".", L"..", L"a/b", L"a\\b", L"a\tb", L"a\x85" L"b"}) {
        EXPECT_EQ(L"Unknown", SafeFileName(psz)) << Utf16ToUtf8(psz);
    }
    // Only the user part before the host is masked; the colon and @ in the query stay.
    EXPECT_EQ(L"http://joe:***@h/p?x=a:b@c", MaskUrlPassword(L"http://joe:s3cret@h/p?x=a:b@c"));
    EXPECT_EQ(L"http://joe@h/p", MaskUrlPassword(L"http://joe@h/p"));
    EXPECT_EQ(L"http://h/p@x:y", MaskUrlPassword(L"http://h/p@x:y"));
    EXPECT_EQ(L"/only/a/path", MaskUrlPassword(L"/only/a/path"));
}

}  // namespace
