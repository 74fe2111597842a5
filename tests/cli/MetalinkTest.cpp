// Metalink documents, version 4 and 3, as publishers write them and as an attacker
// would: what becomes a download, and every document that must be refused before any.
#include "metalink/MetalinkReader.h"
#include "metalink/MetalinkRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs Metalink texts through the reader and then the request builder, all in memory with no
// server. Small helpers wrap fragments into whole documents, so a case spells out only the part it
// is about. Accepted documents are compared field by field with the download requests they become;
// refused ones must give a telling message and no request. The digests here are never matched
// against data: what counts is that they are hexadecimal and have the length of their algorithm,
// 64, 40 and 32 digits.
const std::string kSha256 = "f0ad929cd259957e160ea442eb80986b5f01f0ad929cd259957e160ea442eb80";
const std::string kSha1 = "a97fcf6ba9358f8a6f62beee4421863d3e52b080";
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// The builder runs only if the reader accepted the text, and error comes from whichever step
// refused. A test thus need not know which of the two holds a rule.
bool FromText(const std::string& text, std::vector<DownloadRequest>& out, std::string& error) {
    std::vector<MetalinkFile> files;
    return MetalinkReader::Parse(text, "doc.meta4", files, error) && MetalinkRequests::From(files, "doc.meta4", out, error);
}

// Takes any number of file elements; an empty string gives a well-formed document without files,
// which is a case of its own below.
std::string V4(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n" + files +
           "</metalink>\n";
}

// The usable URL is already there, so a refusal comes from the name or the inner elements and not
// from a missing source. The name goes into the attribute as it is, which lets a case write a
// character reference such as &#10; in it.
std::string OneFile(const std::string& name, const std::string& inside) {
    return V4("<file name=\"" + name + "\"><url>http://127.0.0.1/f</url>" + inside + "</file>");
}

// Shaped as the example of RFC 5854 section 1.1, with a second file carrying pieces.
TEST(Metalink, Version4GivesUrlsByPriorityTheStrongestDigestAndPieces) {
    // The first file lists its URLs out of order, one without a priority and one with ftp. The
    // second has 40000 bytes, so pieces of 16384 need three digests (two full pieces and one of
    // 7232). It offers four piece lists, among them a sha-512 list with a single digest and a
    // sha-256 list with another piece length.
    const std::string text = V4(
        "  <published>2009-05-15T12:23:23Z</published>\n"
        "  <file name=\"example.ext\">\n"
        "    <size>14471447</size>\n"
        "    <identity>Example</identity>\n"
        "    <version>1.0</version>\n"
        "    <language>en</language>\n"
        "    <description>A description of the example file for download.</description>\n"
        "    <hash type=\"md5\">" + kMd5 + "</hash>\n"
        "    <hash type=\"sha-256\">" + kSha256 + "</hash>\n"
        "    <hash type=\"sha-1\">" + kSha1 + "</hash>\n"
        "    <url location=\"de\" priority=\"3\">ftp://127.0.0.1/example.ext</url>\n"
        "    <url location=\"fr\" priority=\"2\">http://127.0.0.2/example.ext</url>\n"
        "    <url priority=\"1\">https://127.0.0.1/example.ext</url>\n"
        "    <url>http://127.0.0.3/example.ext</url>\n"
        "    <metaurl mediatype=\"torrent\" priority=\"1\">http://127.0.0.1/example.ext.torrent</metaurl>\n"
        "  </file>\n"
        "  <file name=\"example2.ext\">\n"
        "    <size>40000</size>\n"
        "    <hash type=\"md5\">" + kMd5 + "</hash>\n"
        "    <pieces length=\"16384\" type=\"md5\"><hash>" + kMd5 + "</hash><hash>" + kMd5 + "</hash><hash>" + kMd5 +
        "</hash></pieces>\n"
        "    <pieces length=\"16384\" type=\"sha-1\">\n      <hash>" + kSha1 + "</hash>\n      <hash>" + kSha1 +
        "</hash>\n      <hash>" + std::string(40, 'B') + "</hash>\n    </pieces>\n"
        "    <pieces length=\"16384\" type=\"sha-512\"><hash>" + std::string(128, 'c') + "</hash></pieces>\n"
        "    <pieces length=\"20000\" type=\"sha-256\"><hash>" + kSha256 + "</hash><hash>" + kSha256 + "</hash></pieces>\n"
        "    <url location=\"us\">http://127.0.0.1/example2.ext</url>\n"
        "  </file>\n");
    std::vector<DownloadRequest> requests;
    std::string error;
    ASSERT_TRUE(FromText(text, requests, error)) << error;
    ASSERT_EQ(requests.size(), 2u);
    const DownloadRequest& first = requests[0];
    EXPECT_EQ(first.output, "example.ext");
    EXPECT_EQ(first.nSize, 14471447);
    EXPECT_EQ(first.url, "https://127.0.0.1/example.ext");
    // The lowest priority number became the main URL; 2 follows, and the URL without a priority
    // comes last. The ftp URL and the torrent's metaurl are left out.
    EXPECT_EQ(first.mirrors, (std::vector<std::string>{"http://127.0.0.2/example.ext", "http://127.0.0.3/example.ext"}));
    // SHA-256 stands between MD5 and SHA-1 in the document, so strength decides and not position.
    // Only this one digest is kept, and the other two checksum fields stay empty.
    EXPECT_EQ(first.digest, "sha-256=" + kSha256);
    EXPECT_TRUE(first.checksum.empty());
    EXPECT_TRUE(first.md5.empty());
    EXPECT_TRUE(first.pieces.Empty());
    const DownloadRequest& second = requests[1];
    // With MD5 as the only whole-file hash, it goes into the md5 field and digest stays empty.
    EXPECT_EQ(second.md5, kMd5);
    EXPECT_TRUE(second.digest.empty());
    EXPECT_TRUE(second.mirrors.empty());
    EXPECT_EQ(second.pieces.algorithm, "sha-1");
    EXPECT_EQ(second.pieces.u64Length, 16384u);
    // The third digest was written as forty capital B, so piece digests are turned to lower case.
    EXPECT_EQ(second.pieces.hashes, (std::vector<std::string>{kSha1, kSha1, std::string(40, 'b')}));
}

// Version 3 nests hashes in verification and URLs in resources, and ranks the other way round from
// version 4: the highest preference comes first, here 90 before 10. The torrent's 100 would win if
// the type were ignored.
TEST(Metalink, Version3GivesUrlsByPreferenceAndItsVerification) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\" generator=\"hand\">\n"
        "  <files>\n"
        "    <file name=\"debian.iso\">\n"
        "      <size>30000</size>\n"
        "      <verification>\n"
        "        <hash type=\"md5\">" + kMd5 + "</hash>\n"
        "        <hash type=\"sha1\">" + kSha1 + "</hash>\n"
        "        <pieces length=\"16384\" type=\"sha1\">\n"
        "          <hash piece=\"0\">" + kSha1 + "</hash>\n"
        "          <hash piece=\"1\">" + kSha1 + "</hash>\n"
        "        </pieces>\n"
        "      </verification>\n"
        "      <resources>\n"
        "        <url type=\"http\" location=\"us\" preference=\"10\">http://127.0.0.2/debian.iso</url>\n"
        "        <url type=\"bittorrent\" preference=\"100\">http://127.0.0.1/debian.iso.torrent</url>\n"
        "        <url type=\"http\" location=\"de\" preference=\"90\">http://127.0.0.1/debian.iso</url>\n"
        "      </resources>\n"
        "    </file>\n"
        "  </files>\n"
        "</metalink>\n";
    std::vector<DownloadRequest> requests;
    std::string error;
    ASSERT_TRUE(FromText(text, requests, error)) << error;
    ASSERT_EQ(requests.size(), 1u);
    // The torrent's URL is an http URL too, but not the file's.
    EXPECT_EQ(requests[0].url, "http://127.0.0.1/debian.iso");
    EXPECT_EQ(requests[0].mirrors, (std::vector<std::string>{"http://127.0.0.2/debian.iso"}));
    // Version 3 writes "sha1"; the request carries the same "sha-1" spelling as version 4, so
    // later code needs one name only.
    EXPECT_EQ(requests[0].digest, "sha-1=" + kSha1);
    EXPECT_EQ(requests[0].pieces.hashes.size(), 2u);
    EXPECT_EQ(requests[0].nSize, 30000);
}

// errorPart is a piece of the expected message, enough to show that the document was refused for
// the reason the case is about.
struct HostileCase {
    const char* what;
    std::string text;
    const char* errorPart;
};

TEST(Metalink, RefusesHostileAndBrokenDocuments) {
    // The expected message names the document type, so the refusal rests on the declaration itself
    // and not on what the entity would bring in.
    const std::string xxe =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE metalink [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
        "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"&x;\"><url>http://127.0.0.1/f</url></file>"
        "</metalink>";
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i < 10; ++i)
        bomb += "<!ENTITY lol" + std::to_string(i) + " \"" + std::string(10, '&') + "\">";
    bomb += "]><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"&lol9;\"/></metalink>";
    // Joined to itself in a case below, it gives two files of one name.
    const std::string fourFiles = "<file name=\"a\"><url>http://127.0.0.1/a</url></file>";
    // Some rows sit just past a limit. 9223372036854775808 is one more than an int64 holds. A size
    // of 50000 needs four pieces of 16384, since three cover only 49152. The bad whole digest has
    // 40 digits where SHA-256 takes 64. The oversized text is only spaces and no XML either, so
    // its message shows that the length is checked before parsing. The name with &#10; is harmless
    // as written and must be judged after the reference is decoded.
    const HostileCase cases[] = {
        {"external entity", xxe, "document type"},
        {"entity expansion", bomb, "document type"},
        {"climbs out", OneFile("../evil", ""), "a path"},
        {"climbs out, Windows form", OneFile("..\\evil", ""), "a path"},
        {"a folder in the name", OneFile("sub/name", ""), "a path"},
        {"absolute", OneFile("/etc/cron.d/x", ""), "a path"},
        {"drive", OneFile("C:evil", ""), "a path"},
        {"dot dot", OneFile("..", ""), "not a file name"},
        {"control character", OneFile("a&#10;b", ""), "control character"},
        {"terminal escape", OneFile("x&#155;[2Jy", ""), "'x\\u009b[2Jy'"},
        {"long name", OneFile(std::string(300, 'n'), ""), "longer than 255"},
        {"huge size", OneFile("f", "<size>99999999999999999999</size>"), "not a number"},
        {"size beyond int64", OneFile("f", "<size>9223372036854775808</size>"), "not a number"},
        {"negative size", OneFile("f", "<size>-1</size>"), "not a number"},
        {"piece length 0", OneFile("f", "<size>1</size><pieces length=\"0\" type=\"sha-1\"/>"), "length from 1"},
        {"pieces short of the size",
         OneFile("f", "<size>50000</size><pieces length=\"16384\" type=\"sha-1\"><hash>" + kSha1 + "</hash></pieces>"),
         "it needs 4"},
        {"pieces without a size", OneFile("f", "<pieces length=\"16384\" type=\"sha-1\"><hash>" + kSha1 + "</hash></pieces>"),
         "without the file's size"},
        {"bad piece digest",
         OneFile("f", "<size>10</size><pieces length=\"16384\" type=\"sha-1\"><hash>xyz</hash></pieces>"), "sha-1 digest"},
        {"bad whole digest", OneFile("f", "<hash type=\"sha-256\">" + kSha1 + "</hash>"), "sha-256 digest"},
        {"two files, one name", V4(fourFiles + fourFiles), "a second file"},
        {"no usable URL", V4("<file name=\"f\"><url>ftp://127.0.0.1/f</url><url>file:///etc/passwd</url></file>"),
         "no http or https URL"},
        {"no name", V4("<file><url>http://127.0.0.1/f</url></file>"), "without a name"},
        {"no file", V4(""), "names no file"},
        {"not XML", "<metalink", "not well-formed"},
        {"another namespace", "<metalink xmlns=\"urn:other\"/>", "version 3 or 4"},
        {"no namespace", "<metalink><file name=\"f\"/></metalink>", "not a Metalink"},
        {"too large", std::string(MetalinkReader::kMaxBytes + 1, ' '), "larger than"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DownloadRequest> requests;
        std::string error;
        EXPECT_FALSE(FromText(c.text, requests, error));
        // The loop below looks for bytes under 0x20 only. The terminal escape U+009B is C2 9B in
        // UTF-8 and would pass it, so that row's expected text spells out the escaped form.
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        // Holds for the two files of one name as well: the first alone would be acceptable, but a
        // refused document yields nothing at all.
        EXPECT_TRUE(requests.empty());
        // What the document says reaches the terminal escaped.
        for (char ch : error) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << error;
    }
}

TEST(Metalink, NamesOfTavreGetsOwnFilesChangeAndOddDigestsAreSkipped) {
    std::vector<DownloadRequest> requests;
    std::string error;
    ASSERT_TRUE(FromText(OneFile("x.iso.tavre", "<hash type=\"crc32\">1234</hash><hash type=\"sha-512\">" +
                                                    std::string(128, 'a') + "</hash>"),
                         requests, error))
        << error;
    ASSERT_EQ(requests.size(), 1u);
    // The ending .tavre belongs to control files: a download x.iso would keep its state in
    // x.iso.tavre, so a document may not claim that name.
    EXPECT_EQ(requests[0].output, "x.iso_tavre");
    // The crc32 hash before it is passed over and does not make the document fail.
    EXPECT_EQ(requests[0].digest, "sha-512=" + std::string(128, 'a'));
    // Without a size element the size is -1, which keeps unknown apart from an empty file.
    EXPECT_EQ(requests[0].nSize, -1);
}

TEST(Metalink, InputFilesAreMetalinkByTheirEnding) {
    EXPECT_TRUE(MetalinkRequests::IsMetalinkName("a.meta4"));
    EXPECT_TRUE(MetalinkRequests::IsMetalinkName("dir/A.METALINK"));
    // The ending must close the name; finding .meta4 inside it is not enough. Case does not
    // matter, as the capitals above show.
    EXPECT_FALSE(MetalinkRequests::IsMetalinkName(".meta4x"));
    EXPECT_FALSE(MetalinkRequests::IsMetalinkName("urls.txt"));
    // A lone dash means standard input for -i and has no ending to go by, so it is not taken for a
    // Metalink document.
    EXPECT_FALSE(MetalinkRequests::IsMetalinkName("-"));
}

} // namespace
