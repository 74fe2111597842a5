// Shows the downloads' progress. On a terminal: one live line per task, redrawn in
// place. Otherwise: plain lines every few seconds (logs stay readable). Quiet: none.
// Messages (completions, failures) are printed above the live lines.
#pragma once
#include "TaskView.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

enum class DisplayMode { Live, Plain, Quiet };

class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;

    // Live lines go to pLive (a terminal); messages to stdout, errors to stderr.
    ProgressDisplay(DisplayMode mode, std::FILE* pLive);
    // Live when stderr is a terminal, Plain otherwise, Quiet when asked.
    static DisplayMode ModeFor(bool bQuiet);

    // Redraws (Live, at most a few times a second) or prints (Plain, every few
    // seconds); bForce redraws now.
    void Update(const std::vector<TaskView>& views, bool bForce = false);
    // An informational line; not shown when quiet.
    void Info(const std::string& line);
    // An error line; always shown.
    void Error(const std::string& line);
    // The last redraw; the live lines stay on the screen.
    void Finish(const std::vector<TaskView>& views);

    // nNameWidth: the column for names (names are cut or padded to it).
    static std::string LiveLine(const TaskView& view, size_t nWidth, size_t nNameWidth);
    static std::string PlainLine(const TaskView& view);

private:
    void ClearLive();
    void DrawLive();
    size_t TerminalWidth() const;
    size_t TerminalHeight() const;

    DisplayMode m_mode;
    std::FILE* m_pLive;
    std::vector<TaskView> m_views;
    size_t m_nLinesDrawn = 0;
    Clock::time_point m_lastDraw{};
    bool m_bDrawnOnce = false;
};
