// Base of an object that owns one worker thread: started at most once, named for
// debuggers, its body run inside the platform's apartment bracket, joined on destruction.
#pragma once
#include "Platform/Event.h"
#include "Utils/Mutex.h"
#include "tavre/tavre_com.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ZQWorkerThread {
public:
    ZQWorkerThread();
    ZQWorkerThread(const ZQWorkerThread&) = delete;
    ZQWorkerThread& operator=(const ZQWorkerThread&) = delete;

    // The thread's body; its result is the thread's exit code.
    virtual uint32_t ThreadProc() = 0;
    // Joins a thread that is still recorded. The derived class must have made its
    // ThreadProc return (or be about to) before the base is destroyed.
    virtual ~ZQWorkerThread();

    // 1 when a thread was started; 0 when one is already recorded (even one that has
    // ended but was not taken yet) or none could be created. Any thread may call.
    BOOL StartThread();

protected:
    static uint32_t InitialThreadProc(void* pThis);
    static HRESULT CoInitializeHelper();

    // Takes the recorded thread out (exactly one caller gets it) and joins it without
    // time limit. Returns false when none was recorded. Must not run on the worker itself.
    bool JoinThread();
    // True on the worker thread while it runs.
    bool IsWorkerThread() const;

    // Owned here for derived classes; the base neither sets nor waits on them.
    Platform::Event m_hManualResetEvent;
    Platform::Event m_hAutoResetEvent;
    const std::string m_strName;
    std::atomic<std::thread::id> m_dwThreadId;
    std::atomic<std::thread*> m_hThread;
    // Makes StartThread one at a time and lets the new thread wait until it is recorded;
    // nothing is taken under it.
    Mutex m_csStart;
    // Unused here; a derived class may guard its own state with it.
    Mutex m_csSpare;

private:
    std::unique_ptr<std::thread> TakeThread();
};
