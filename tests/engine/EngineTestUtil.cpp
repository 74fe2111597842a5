#include "EngineTestUtil.h"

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

}  // namespace enginetest
