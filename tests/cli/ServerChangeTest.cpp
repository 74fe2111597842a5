// The file on the server is replaced (same size, a new date and ETag) while tavre-get
// downloads it: the engine discards the old bytes and ends the task; tavre-get starts it
// over once, and a second change fails the download with its cause.
#include "CliTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/time.h>
#include <thread>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

constexpr size_t kFileSize = 8 * 1024 * 1024 + 99;

// Puts a new version in place at once, dated later than the one before.
void Replace(const std::string& path, const std::string& content, int nVersion) {
    const std::string fresh = path + ".new";
    WriteFile(fresh, content);
    timeval times[2] = {};
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec += 100 * nVersion;
    times[1] = times[0];
    ASSERT_EQ(::utimes(fresh.c_str(), times), 0);
    ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
}

bool WaitFor(const std::function<bool()>& done, ChildProcess& child) {
    WaitUntil([&] { return done() || !child.Running(); });
    return done();
}

TEST(ServerChange, ADownloadStartsOverOnceWhenTheServersFileChanges) {
    const std::string notice = "the file on the server changed; starting over";
    struct Case {
        const char* what;
        int nChanges;
    };
    const Case cases[] = {{"one change: the new version is saved", 1}, {"a second change: a failure", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir www;
        TempDir dir;
        TempDir outDir;
        std::vector<std::string> versions;
        for (int v = 0; v <= c.nChanges; ++v) versions.push_back(RandomBytes(kFileSize, static_cast<uint32_t>(70 + v)));
        WriteFile(www / "file.bin", versions[0]);
        NginxServer nginx(www.path(), 2000000);
        ASSERT_EQ(nginx.Start(), "");
        ChildProcess child;
        ASSERT_TRUE(child.Start({TavreGetPath(), "-q", "-x", "2", "-d", dir.path(), nginx.Url("/slow/file.bin")},
                                outDir.path()));
        for (int v = 1; v <= c.nChanges; ++v) {
            ASSERT_TRUE(WaitFor([&] { return FileSize(dir / "file.tmp") >= 1024 * 1024; }, child)) << child.Stderr();
            Replace(www / "file.bin", versions[static_cast<size_t>(v)], v);
            if (v < c.nChanges) {
                ASSERT_TRUE(WaitFor([&] { return child.Stderr().find(notice) != std::string::npos; }, child))
                    << child.Stderr();
                // The fresh start is under way, its next block not yet asked for.
                std::this_thread::sleep_for(700ms);
            }
        }
        const int code = child.Wait(60s);
        const std::string err = child.Stderr();
        EXPECT_NE(err.find(notice), std::string::npos) << err;
        if (c.nChanges == 1) {
            EXPECT_EQ(code, 0) << err;
            EXPECT_TRUE(ReadFile(dir / "file.bin") == versions[1]);
            EXPECT_EQ(err.find(notice), err.rfind(notice)) << err;
        } else {
            EXPECT_EQ(code, 1) << err;
            EXPECT_NE(err.find("0x80700010"), std::string::npos) << err;
            EXPECT_FALSE(FileExists(dir / "file.bin"));
        }
    }
}

} // namespace
