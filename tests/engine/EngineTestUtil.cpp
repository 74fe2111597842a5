#include "EngineTestUtil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace enginetest {

int CountManagerThreads() {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(entry.path() / "comm");
        std::string strName;
        std::getline(in, strName);
        if (strName == "TAVREManager") ++n;
    }
    return n;
}

int CurrentThreadKernelId() { return static_cast<int>(::syscall(SYS_gettid)); }

namespace {

// The scheduler state letter of one of this process's threads ('S' while it waits).
char ThreadState(int nThread) {
    std::ifstream in("/proc/self/task/" + std::to_string(nThread) + "/stat");
    std::string strStat;
    std::getline(in, strStat);
    // "tid (name) S ...": the name may hold spaces and parentheses, so look after the last ')'.
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos || nClose + 2 >= strStat.size()) return '?';
    return strStat[nClose + 2];
}

}  // namespace

void LetManagerGoIdle(const Notification& lastOfCommand) {
    ASSERT_NE(0, lastOfCommand.nThread);
    ASSERT_TRUE(WaitUntil([&] { return ThreadState(lastOfCommand.nThread) == 'S'; }, kWait))
        << "the manager thread never went back to its wait";
}

}  // namespace enginetest
