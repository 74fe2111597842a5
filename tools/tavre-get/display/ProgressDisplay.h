// Shows the downloads' progress on standard error. On a terminal: one live line per
// download that has not ended, then a total line, redrawn in place. Otherwise: plain
// lines every few seconds (logs stay readable). Notices: messages without progress
// (--json). Quiet: errors only. Messages (completions, failures) go above the live lines.
#pragma once
#include "types/TaskView.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

enum class DisplayMode { Live, Plain, Notices, Quiet };

class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;

    // Live lines, messages and errors go to pLive (standard error).
    ProgressDisplay(DisplayMode mode, std::FILE* pLive);
    // Live when stderr is a terminal, Plain otherwise, Quiet when asked; Notices for --json.
    static DisplayMode ModeFor(bool bQuiet, bool bJson = false);

    // Redraws (Live, at most a few times a second) or prints (Plain, every few
    // seconds); bForce redraws now.
    void Update(const std::vector<TaskView>& views, bool bForce = false);
    // False when Update and Finish show nothing, so the views need not be made.
    bool ShowsViews() const { return m_mode == DisplayMode::Live || m_mode == DisplayMode::Plain; }
    // An informational line; not shown when quiet.
    void Info(const std::string& line);
    // An error line; always shown.
    void Error(const std::string& line);
    // The last redraw; the live lines stay on the screen.
    void Finish(const std::vector<TaskView>& views);

    // nNameWidth: the column for names (names are cut or padded to it).
    static std::string LiveLine(const TaskView& view, size_t nWidth, size_t nNameWidth);
    static std::string PlainLine(const TaskView& view);
    // "total  2/15 files  120.5 MiB / 1.2 GiB  30.1 MiB/s  ETA 0:40"; "1.2 GiB+" and
    // "0:40+" while some sizes are not known yet.
    static std::string TotalLine(const std::vector<TaskView>& views);
    // The rows that lines of these widths (in columns) take on a terminal of nWidth
    // columns that rewraps its lines on a resize.
    static size_t RowsOf(const std::vector<size_t>& columns, size_t nWidth);

private:
    void ClearLive();
    void DrawLive();
    size_t TerminalWidth() const;
    size_t TerminalHeight() const;

    DisplayMode m_mode;
    std::FILE* m_pLive;
    std::vector<TaskView> m_views;
    size_t m_nLinesDrawn = 0;
    std::vector<size_t> m_drawnColumns;  // of each line drawn last
    Clock::time_point m_lastDraw{};
    bool m_bDrawnOnce = false;
};
