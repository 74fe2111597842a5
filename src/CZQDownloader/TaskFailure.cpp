/*
 * Turns a refused HTTP answer, a transport error or a failed file operation into one FailureCause:
 * a text to show and a flag telling whether repeating the request is pointless. LastTransportCause
 * hands the stored transport error to TransportCause, and FileCause picks a text and goes through
 * LocalCause. Only HttpStatusCause fills the status and reason phrase; the others leave both at
 * their defaults.
 */
#include "TaskFailure.h"

#include <cerrno>
#include <system_error>

bool IsPermanentHttpStatus(uint32_t dwStatus) {
    return dwStatus >= 400 && dwStatus < 500 && dwStatus != 408 && dwStatus != 429;
}

FailureCause HttpStatusCause(uint32_t dwStatus, const std::wstring& strReason) {
    FailureCause cause;
    cause.dwHttpStatus = dwStatus;
    cause.strReason = strReason;
    cause.strText = L"HTTP " + std::to_wstring(dwStatus);
    if (!strReason.empty()) cause.strText += L" " + strReason;
    cause.bPermanent = IsPermanentHttpStatus(dwStatus);
    return cause;
}

FailureCause TransportCause(const Platform::InetErrorInfo& error) {
    FailureCause cause;
    cause.strText = error.strText.empty() ? std::wstring(L"request failed") : error.strText;
    // An error not matched here stays retryable, including one without text that is shown as
    // "request failed".
    cause.bPermanent = Platform::IsTlsVerificationError(error.eError) || Platform::IsUnusableAnswerError(error.eError) ||
                       error.eError == Platform::InetError::MalformedUrl ||
                       error.eError == Platform::InetError::ProxyAuthFailed;
    return cause;
}

FailureCause LastTransportCause() { return TransportCause(Platform::InternetGetLastError()); }

FailureCause LocalCause(const std::wstring& strText, bool bPermanent) {
    FailureCause cause;
    cause.strText = strText;
    cause.bPermanent = bPermanent;
    return cause;
}

FailureCause FileCause(int nErrno) {
    if (nErrno == ENOSPC) return LocalCause(L"disk full", true);
    if (nErrno == EROFS) return LocalCause(L"read-only file system", true);
    const std::string strText = std::generic_category().message(nErrno);
    return LocalCause(L"temporary file: " + std::wstring(strText.begin(), strText.end()), true);
}
