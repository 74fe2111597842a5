// The terminal display as an observer of the downloads: their lines and messages on
// standard error (ProgressDisplay).
#pragma once
#include "controller/DownloadsObserver.h"
#include "display/ProgressDisplay.h"

#include <cstdio>

class DisplayObserver final : public DownloadsObserver {
public:
    DisplayObserver(DisplayMode mode, std::FILE* pOut) : m_display(mode, pOut) {}

    void OnMessage(MessageKind kind, const std::string& line) override;
    bool WantsViews() const override { return m_display.ShowsViews(); }
    void OnViews(const std::vector<TaskView>& views, bool bForce) override { m_display.Update(views, bForce); }
    void OnEnd(const std::vector<TaskView>& views) override { m_display.Finish(views); }

private:
    ProgressDisplay m_display;
};
