// What tavre-get says of a download's sources and checks: the progress line's source
// count, the final line's digest and who stated it, dropped mirrors and bad pieces.
#include "display/ProgressDisplay.h"
#include "tasks/SourceNotes.h"

#include <gtest/gtest.h>

namespace {

TEST(SourceNotes, TheFinalLineNamesTheDigestAndWhoStatedIt) {
    struct Case {
        const char* digest;
        const char* source;
        bool bMd5Verified;
        const char* name;
        const char* suffix;
    };
    const Case cases[] = {
        {"", "", false, "", ""},
        {"", "", true, "MD5", ""},  // an engine that names no digest
        {"sha-256", "host", true, "SHA-256", ""},
        {"sha-256", "Repr-Digest", true, "SHA-256", " (server digest)"},
        {"md5", "Digest", true, "MD5", " (server digest)"},
        {"sha-512", "Content-Digest", false, "SHA-512", " (server digest)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + "/" + c.source);
        TaskSnapshot s;
        s.verifiedDigest = c.digest;
        s.digestSource = c.source;
        EXPECT_EQ(SourceNotes::DigestName(s, c.bMd5Verified), c.name);
        EXPECT_EQ(SourceNotes::ServerSuffix(s), c.suffix);
    }
    TaskSnapshot s;
    EXPECT_EQ(SourceNotes::Refetched(s), "");
    s.nPiecesRefetched = 1;
    EXPECT_EQ(SourceNotes::Refetched(s), "; 1 bad piece fetched again");
    s.nPiecesRefetched = 3;
    EXPECT_EQ(SourceNotes::Refetched(s), "; 3 bad pieces fetched again");
}

TEST(SourceNotes, DroppedMirrorsAndRefetchedPiecesAreNotices) {
    std::string url;
    std::string reason;
    ASSERT_TRUE(SourceNotes::SplitDropped("http://127.0.0.1:8080/a: size 1000 differs from 2000", url, reason));
    EXPECT_EQ(url, "http://127.0.0.1:8080/a");
    EXPECT_EQ(reason, "size 1000 differs from 2000");
    EXPECT_FALSE(SourceNotes::SplitDropped("no reason here", url, reason));
    EXPECT_EQ(SourceNotes::DroppedLine("f.iso", "http://u:secret@127.0.0.1/a: HTTP 404 Not Found"),
              "tavre-get: f.iso: mirror http://u:***@127.0.0.1/a dropped: HTTP 404 Not Found");
    EXPECT_EQ(SourceNotes::RefetchLine("f.iso", 7), "tavre-get: f.iso: piece 7 did not match its digest; fetching it again");
}

TEST(SourceNotes, TheProgressLineCountsTheSourcesOfADownloadWithMirrors) {
    TaskView v;
    v.name = "f.iso";
    v.state = ViewState::Downloading;
    v.nFileSize = 1000;
    v.nDownloaded = 500;
    EXPECT_EQ(ProgressDisplay::PlainLine(v).find("source"), std::string::npos);
    v.nSources = 3;
    EXPECT_NE(ProgressDisplay::PlainLine(v).find("  3 sources"), std::string::npos);
    v.nSources = 1;
    EXPECT_NE(ProgressDisplay::LiveLine(v, 120, 12).find("  1 source"), std::string::npos);
}

} // namespace
