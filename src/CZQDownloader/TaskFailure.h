// Why a task's latest attempt failed, in words a host can show: the HTTP status line
// of a refused answer, or the transport or local cause ("connection refused",
// "TLS: certificate has expired"). Kept in the task record and read through its properties.
#pragma once
#include "Platform/Inet.h"
#include "Utils/Mutex.h"

#include <cstdint>
#include <mutex>
#include <string>

struct FailureCause {
    uint32_t dwHttpStatus = 0;  // 0 when no HTTP answer caused it
    std::wstring strReason;     // the answer's reason phrase
    std::wstring strText;       // "HTTP 404 Not Found", "timed out", ...
    bool bPermanent = false;    // retrying the same request cannot help
};

// 4xx other than 408 (time-out) and 429 (too many requests).
bool IsPermanentHttpStatus(uint32_t dwStatus);
FailureCause HttpStatusCause(uint32_t dwStatus, const std::wstring& strReason);
FailureCause TransportCause(const Platform::InetErrorInfo& error);
// The cause of this thread's last failed request (Platform::InternetGetLastError).
FailureCause LastTransportCause();
FailureCause LocalCause(const std::wstring& strText, bool bPermanent = false);
// A file operation that failed with the system's error number: "disk full", ...
FailureCause FileCause(int nErrno);

// The latest cause of one task; any thread records, any thread reads.
class TaskFailureRecord {
public:
    void Record(const FailureCause& cause) {
        MutexLock lock(m_cs);
        m_cause = cause;
    }
    FailureCause Get() const {
        MutexLock lock(m_cs);
        return m_cause;
    }

private:
    mutable Mutex m_cs;  // taken alone, only to copy the cause in or out
    FailureCause m_cause GUARDED_BY(m_cs);
};
