#include "Utils/WorkerThread.h"

#include "Platform/Thread.h"
#include "Utils/Logger.h"

#include <system_error>

namespace {
const wchar_t* const kSource = L"Utils\\WorkerThread";
}

ZQWorkerThread::ZQWorkerThread()
    : m_hManualResetEvent(true),
      m_hAutoResetEvent(false),
      m_strName("TAVREManager"),
      m_dwThreadId(std::thread::id()),
      m_hThread(nullptr) {}

ZQWorkerThread::~ZQWorkerThread() {
    std::unique_ptr<std::thread> spThread = TakeThread();
    if (!spThread) return;
    // Destruction on the worker itself (the engine deferred its own deletion to the end
    // of its thread body): joining would wait for ourselves.
    if (spThread->get_id() == std::this_thread::get_id()) {
        spThread->detach();
    } else if (spThread->joinable()) {
        spThread->join();
    }
}

BOOL ZQWorkerThread::StartThread() {
    MutexLock lock(m_csStart);
    if (m_hThread.load() != nullptr) return 0;
    std::unique_ptr<std::thread> spThread;
    try {
        spThread = std::make_unique<std::thread>([this] { InitialThreadProc(this); });
    } catch (const std::exception&) {
        return 0;
    }
    m_dwThreadId.store(spThread->get_id());
    m_hThread.store(spThread.release());
    return 1;
}

uint32_t ZQWorkerThread::InitialThreadProc(void* pThis) {
    auto* pWorker = static_cast<ZQWorkerThread*>(pThis);
    if (pWorker) {
        // StartThread records the thread under m_csStart; let it finish first.
        { MutexLock lock(pWorker->m_csStart); }
        Platform::SetCurrentThreadName(pWorker->m_strName);
    }
    HRESULT hr = CoInitializeHelper();
    if (FAILED(hr)) {
        TAVRE_LOGA(kSource, L"ZQWorkerThread::InitialThreadProc", "CoInitializeEx failed.");
    }
    if (pWorker == nullptr) return static_cast<uint32_t>(E_POINTER);
    // The body may end the object's life (deferred self-deletion), so nothing of the
    // object is touched after it returns.
    uint32_t r = pWorker->ThreadProc();
    if (SUCCEEDED(hr)) Platform::LeaveApartment();
    return r;
}

HRESULT ZQWorkerThread::CoInitializeHelper() {
    // E_FAIL means the platform's apartment service is not there at all (ole32.dll not
    // loaded on Windows); other failures come from the apartment set-up itself.
    HRESULT hr = Platform::EnterApartment();
    if (hr == E_FAIL) TAVRE_LOGA(kSource, L"ZQWorkerThread::CoInitializeHelper", "couldn't locate ole32.dll");
    return hr;
}

std::unique_ptr<std::thread> ZQWorkerThread::TakeThread() {
    return std::unique_ptr<std::thread>(m_hThread.exchange(nullptr));
}

bool ZQWorkerThread::JoinThread() {
    std::unique_ptr<std::thread> spThread = TakeThread();
    if (!spThread) return false;
    std::thread::id idJoined = spThread->get_id();
    if (spThread->joinable()) spThread->join();
    // Only forget the id of the thread just joined, not one a racing StartThread made.
    m_dwThreadId.compare_exchange_strong(idJoined, std::thread::id());
    return true;
}

bool ZQWorkerThread::IsWorkerThread() const { return m_dwThreadId.load() == std::this_thread::get_id(); }
