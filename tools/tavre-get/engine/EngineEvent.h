// One engine notification as tavre-get's trackers read it (TaskTracker), made from the
// event the engine's layer (tavre.hpp) copied out of its callback.
#pragma once
#include <tavre/tavre.hpp>

#include <cstdint>
#include <string>

struct EngineEvent {
    uint32_t nEvent = 0;
    uintptr_t nParam1 = 0;
    int64_t nParam2 = 0;  // a part's message (EVT_START_RESULT): 1, not its text
    HRESULT hrResult = S_OK;
    std::string text;     // EVT_STOP_ALL_RESULT: the task list; EVT_SOURCE_DROPPED: "URL: reason"

    static EngineEvent From(const tavre::Event& e) {
        EngineEvent event;
        event.nEvent = e.event;
        event.nParam1 = e.param1;
        event.nParam2 = e.IsPartMessage() ? 1 : e.param2;
        event.hrResult = e.result;
        if (e.event == EVT_STOP_ALL_RESULT || e.event == EVT_SOURCE_DROPPED) event.text = e.text;
        if (e.event == EVT_SOURCE_DROPPED) event.nParam2 = 0;
        return event;
    }
};
