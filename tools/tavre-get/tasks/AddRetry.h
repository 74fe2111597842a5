// When tavre-get tries a failed add again. The engine is set to make one attempt per
// add, so the host does the waiting: the countdown is visible, and a URL that waits for
// its next try never holds up the adds of the others.
#pragma once
#include "engine/TaskSnapshot.h"

#include <tavre/tavre.h>

#include <chrono>
#include <cstdint>
#include <string>

struct RetryPolicy {
    uint32_t nTries = 5;          // attempts of an add, the first included
    uint32_t nMaxWaitSeconds = 10;  // cap of the doubling pause; 0: no pause
    // A refused connection and a name that does not resolve are tried again too.
    bool bRetryRefused = false;
};

class AddRetry {
public:
    // Whether an add that failed on attempt nAttempt (from 1) is tried again. failure is
    // the record the engine kept of the failed add.
    static bool ShouldRetry(const RetryPolicy& policy, uint32_t nAttempt, HRESULT hr, const TaskSnapshot& failure);
    // The pause before attempt nAttempt + 1: 1, 2, 4, ... seconds, capped.
    static std::chrono::seconds Wait(const RetryPolicy& policy, uint32_t nAttempt);
    // "retrying in 3 s (2/5): HTTP 503".
    static std::string Countdown(std::chrono::seconds left, uint32_t nNextAttempt, uint32_t nTries,
                                 const std::string& cause);
};
