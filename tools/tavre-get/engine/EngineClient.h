// Owns one engine created through CreateTAVRE and offers its calls with the
// conversions tavre-get needs (UTF-8 in, wide text to the engine).
#pragma once
#include "engine/TaskSnapshot.h"
#include "engine/TaskSources.h"

#include <tavre/tavre.h>

#include <cstdint>
#include <string>
#include <vector>

class EngineClient {
public:
    EngineClient() = default;
    // Uninit (which waits for the manager thread), then the last Release.
    ~EngineClient();
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    HRESULT Create();
    HRESULT Init(const std::string& folder, ITAVREngineCallback* pCallback);
    HRESULT SetPartCount(uint32_t nParts);
    HRESULT SetOption(int32_t nOption, uintptr_t value);
    // An option whose value is a text (passed as a wide string).
    HRESULT SetTextOption(int32_t nOption, const std::string& text);
    // Adds side by side, each download its own connections, the run's rate (0: none).
    HRESULT SetRunOptions(uint64_t u64RateLimit);
    HRESULT AddTask(const std::string& url, const std::string& md5, const std::string& fileName, uint32_t& nTaskId);
    // AddTask with mirrors and digests (OPT_ADD_TASK_SOURCES); a plain one through AddTask.
    HRESULT AddTask(const TaskSources& sources, uint32_t& nTaskId);
    HRESULT LoadTaskList(const std::string& text);
    HRESULT StartTask(uint32_t nTaskId);
    HRESULT PauseTask(uint32_t nTaskId);
    HRESULT RemoveTask(uint32_t nTaskId);
    HRESULT StopAllTasks(bool bReturnList);

    // The current task list; false when the engine could not give one.
    bool GetTaskList(std::string& text);
    std::vector<uint32_t> TaskIds();
    bool ReadTask(uint32_t nTaskId, TaskSnapshot& out);
    bool ReadText(uint32_t nTaskId, uint32_t nPropId, std::string& out);
    bool SetCustomValue(uint32_t nTaskId, const std::string& key, const std::string& value);

    // Waits for the manager thread to end; after it the engine runs nothing.
    void Uninit();

private:
    ITAVREngine* m_pEngine = nullptr;
    bool m_bInitialized = false;
};
