#include "tasks/AddRetry.h"

namespace {

// Causes that a wait seldom mends; like other download tools, tavre-get does not wait
// for them unless asked.
bool IsRefusal(const std::string& cause) {
    return cause == "connection refused" || cause == "name not resolved" || cause == "proxy refused the connection" ||
           cause == "proxy name not resolved" || cause == "SOCKS5: connection refused";
}

} // namespace

bool AddRetry::ShouldRetry(const RetryPolicy& policy, uint32_t nAttempt, HRESULT hr, const TaskSnapshot& failure) {
    // nTries includes the first attempt: with 5, a failure of attempt 5 is final.
    if (nAttempt >= policy.nTries || hr == E_ABORT) return false;
    if (failure.bFailurePermanent) return false;
    return policy.bRetryRefused || !IsRefusal(failure.failureCause);
}

std::chrono::seconds AddRetry::Wait(const RetryPolicy& policy, uint32_t nAttempt) {
    if (policy.nMaxWaitSeconds == 0) return std::chrono::seconds(0);
    uint64_t wait = 1;
    // With a cap of 10, attempts 1 to 5 give 1, 2, 4, 8 and 10 (16 cut down). Stopping at the cap
    // also keeps the doubling from overflowing.
    for (uint32_t k = 1; k < nAttempt && wait < policy.nMaxWaitSeconds; ++k) wait *= 2;
    if (wait > policy.nMaxWaitSeconds) wait = policy.nMaxWaitSeconds;
    return std::chrono::seconds(wait);
}

std::string AddRetry::Countdown(std::chrono::seconds left, uint32_t nNextAttempt, uint32_t nTries,
                                const std::string& cause) {
    return "retrying in " + std::to_string(left.count()) + " s (" + std::to_string(nNextAttempt) + "/" +
           std::to_string(nTries) + "): " + cause;
}
