// What the display shows of one task.
#pragma once
#include <cstdint>
#include <string>

enum class ViewState { Connecting, Starting, Downloading, CheckingMd5, Complete, Failed, Queued, Retrying };

struct TaskView {
    std::string name;
    ViewState state = ViewState::Connecting;
    int64_t nFileSize = 0;
    bool bSizeUnknown = false; // no length from the server: bytes and speed only
    int64_t nDownloaded = 0;
    int64_t nMd5Done = 0;      // bytes hashed by the running check
    double bytesPerSecond = 0;
    double elapsedSeconds = 0; // of the finished download
    std::string failure;       // the reason in words
    std::string checkName = "MD5";  // the digest being checked (CheckingMd5)
    std::string note;          // Retrying: the countdown ("retrying in 3 s (2/5): HTTP 503")
    uint32_t nSources = 0;     // sources in use of a download with mirrors; 0: none shown
};
