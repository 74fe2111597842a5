// Waiting for what another thread or process brings about.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

// Polls until the condition holds; false after the time-out. The default bound is only
// reached when something is broken.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
