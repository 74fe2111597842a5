// Downloads one URL through MultiBlockDownloader and prints wall time, CPU time and
// throughput. Used by bench_download.sh beside curl and aria2c.
//
//   bench_download URL FOLDER FILE_NAME [PARTS]
#include "CZQDownloader/DataPathOptions.h"
#include "CZQDownloader/MultiBlockDownloader.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Shared between the thread that runs OnNotify and main: the mutex guards the three values below,
// and g_bDone is the condition main sleeps on.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_bDone = false;
int64_t g_i64Status = 0;
HRESULT g_hrResult = S_OK;

// The first status change of whatever value ends main's wait; main then tells success from failure
// by the stored status and result.
void OnNotify(uint32_t nEvent, uint32_t /*nTaskId*/, int64_t nValue, HRESULT nExtra) {
    if (nEvent != EVT_STATUS_CHANGED) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bDone = true;
    g_i64Status = nValue;
    g_hrResult = nExtra;
    g_cv.notify_all();
}

// Adds user and system time of the whole process, all threads included: 1 s + 250000 us user and 0
// s + 500000 us system give 1.75.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s URL FOLDER FILE_NAME [PARTS]\n", argv[0]);
        return 2;
    }
    // Diagnostic lines only when asked for (they cost time).
    if (std::getenv("TAVRE_DEBUG_LOG")) InitLogger(L".*");
    const uint32_t nParts = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 10;
    MultiBlockDownloader downloader(0, nParts);
    if (!downloader.IsValid()) return 1;
    downloader.SetNotify(&OnNotify, nullptr);
    // The data path's options, as tavre-get sets them or not (BENCH_DATA_PATH: letters of
    // z no zero-fill, r block runs, p the probe's answer read by the first part).
    const char* pszDataPath = std::getenv("BENCH_DATA_PATH");
    if (pszDataPath != nullptr) {
        const std::string strWhich = pszDataPath;
        DataPathOptions options;
        options.bNoZeroFill = strWhich.find('z') != std::string::npos;
        options.bBlockRuns = strWhich.find('r') != std::string::npos;
        options.bProbeIsFirstRequest = strWhich.find('p') != std::string::npos;
        downloader.SetDataPath(options);
    }

    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    HRESULT hr = downloader.InitDownload(Utf8ToUtf16(argv[1]).c_str(), Utf8ToUtf16(argv[2]).c_str(),
                                         Utf8ToUtf16(argv[3]).c_str(), L"");
    if (FAILED(hr)) {
        std::fprintf(stderr, "InitDownload failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    hr = downloader.Start();
    if (FAILED(hr)) {
        std::fprintf(stderr, "Start failed: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_cv.wait(lock, [] { return g_bDone; });
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const int64_t i64Size = downloader.TaskInfo()->GetFileSize();
    if (g_i64Status != TASK_STATUS_COMPLETE) {
        std::fprintf(stderr, "download ended with status %lld, 0x%08X\n", static_cast<long long>(g_i64Status),
                     static_cast<unsigned>(g_hrResult));
        return 1;
    }
    std::printf("bytes=%lld wall_s=%.3f cpu_s=%.3f MiB_per_s=%.1f\n", static_cast<long long>(i64Size), wall, cpu,
                static_cast<double>(i64Size) / (1024.0 * 1024.0) / wall);
    return 0;
}
