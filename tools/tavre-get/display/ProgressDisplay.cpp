/*
 * Turns download views into text and writes it to one stream, as a block redrawn in place or as
 * plain lines now and then. Update and Finish keep a printable copy of the views in m_views, which
 * is what gets drawn. In Live mode DrawLive leaves the cursor on the row below its block and
 * records each line's width; ClearLive and the next DrawLive use those widths to find the way back
 * up. A message therefore clears the block, prints itself and has the block drawn again below it.
 * Nothing here locks, so calls must come one at a time.
 */
#include "display/ProgressDisplay.h"

#include "text/Printable.h"

#include "os/Terminal.h"
#include "text/TextFormat.h"

#include <algorithm>

namespace {

// The views with their texts made printable (names and causes can come from a server).
std::vector<TaskView> Printed(std::vector<TaskView> views) {
    // Works on a by-value copy, so the caller's views keep their raw texts. A new text field that
    // ends up in a line needs its own call here.
    for (TaskView& v : views) {
        v.name = Printable::Of(v.name);
        v.failure = Printable::Of(v.failure);
        v.checkName = Printable::Of(v.checkName);
        v.note = Printable::Of(v.note);
    }
    return views;
}

constexpr auto kLiveInterval = std::chrono::milliseconds(250);
constexpr auto kPlainInterval = std::chrono::seconds(5);

// Blanks n rows from the cursor down and comes back. Line by line: erasing to the end of
// the screen from its top-left corner makes some terminals (tmux) push the old rows into
// the scrollback, where they would stay as stale lines.
std::string BlankRows(size_t n) {
    // Terminals take a move up by 0 rows as a move by 1, so nothing may be sent for n = 0.
    if (n == 0) return std::string();
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\x1b[2K\n";
    return out + "\x1b[" + std::to_string(n) + "A";
}

std::string Bar(int64_t part, int64_t whole, size_t nWidth) {
    std::string bar(nWidth, ' ');
    if (whole > 0) {
        // Bar(50, 200, 20) fills 5 cells and puts '>' in the sixth. Multiplying as double keeps
        // huge sizes from overflowing int64_t.
        size_t filled = static_cast<size_t>(static_cast<double>(nWidth) * static_cast<double>(part) /
                                            static_cast<double>(whole));
        // Without this cap, more bytes than the stated size would write past the end of the bar.
        if (filled > nWidth) filled = nWidth;
        for (size_t i = 0; i < filled; ++i) bar[i] = '=';
        if (filled < nWidth && part > 0) bar[filled] = '>';
    }
    return "[" + bar + "]";
}

double EtaSeconds(const TaskView& v) {
    // A negative result means no estimate; TotalLine uses -1 in the same way.
    if (v.bytesPerSecond <= 0.0 || v.nFileSize <= 0) return -1.0;
    return static_cast<double>(v.nFileSize - v.nDownloaded) / v.bytesPerSecond;
}

// "  3 sources" of a download with mirrors.
std::string Sources(const TaskView& v) {
    if (v.nSources == 0) return std::string();
    return "  " + std::to_string(v.nSources) + (v.nSources == 1 ? " source" : " sources");
}

// The part of a line after the name.
std::string Status(const TaskView& v, bool bWithBar) {
    switch (v.state) {
    case ViewState::Connecting:
        return "connecting...";
    case ViewState::Queued:
        return "queued";
    case ViewState::Retrying:
        return v.note;
    case ViewState::Starting:
        return "starting...";
    case ViewState::Downloading: {
        // Without a size there is no share and no time left to show.
        if (v.bSizeUnknown) return TextFormat::Bytes(v.nDownloaded) + "  " + TextFormat::Speed(v.bytesPerSecond) + Sources(v);
        std::string s;
        if (bWithBar) s = Bar(v.nDownloaded, v.nFileSize, 20) + " ";
        s += TextFormat::Percent(v.nDownloaded, v.nFileSize) + "  " + TextFormat::Bytes(v.nDownloaded) + " / " +
             TextFormat::Bytes(v.nFileSize) + "  " + TextFormat::Speed(v.bytesPerSecond) + "  ETA " +
             TextFormat::Duration(EtaSeconds(v));
        return s + Sources(v);
    }
    case ViewState::CheckingMd5: {
        std::string s;
        if (bWithBar) s = Bar(v.nMd5Done, v.nFileSize, 20) + " ";
        return s + "checking " + v.checkName + " " + TextFormat::Percent(v.nMd5Done, v.nFileSize) + "  " +
               TextFormat::Bytes(v.nMd5Done) + " / " + TextFormat::Bytes(v.nFileSize);
    }
    case ViewState::Complete: {
        std::string s = "done  " + TextFormat::Bytes(v.nFileSize);
        // Below half a second the time and the average are left out, which also keeps a zero out
        // of the division. 10 MiB in 4 s averages 2.5 MiB/s.
        if (v.elapsedSeconds >= 0.5) {
            s += " in " + TextFormat::Duration(v.elapsedSeconds) + " (" +
                 TextFormat::Speed(static_cast<double>(v.nFileSize) / v.elapsedSeconds) + " on average)";
        }
        return s;
    }
    case ViewState::Failed:
        return "failed: " + v.failure;
    }
    // Reached by a state without a case above; its line then has an empty status.
    return std::string();
}

} // namespace

// The stream is borrowed: nothing in this class closes it.
ProgressDisplay::ProgressDisplay(DisplayMode mode, std::FILE* pLive) : m_mode(mode), m_pLive(pLive) {}

DisplayMode ProgressDisplay::ModeFor(bool bQuiet, bool bJson) {
    // Quiet wins when both flags are set. The terminal test below looks at stderr itself, so its
    // answer fits a display whose pLive is stderr.
    if (bQuiet) return DisplayMode::Quiet;
    if (bJson) return DisplayMode::Notices;
    return Terminal::IsTerminal(stderr) ? DisplayMode::Live : DisplayMode::Plain;
}

std::string ProgressDisplay::LiveLine(const TaskView& view, size_t nWidth, size_t nNameWidth) {
    // The sizes are unsigned: with at least 20 columns, usable - 12 stays at 7 or more instead of
    // wrapping round.
    if (nWidth < 20) nWidth = 20;
    const size_t usable = nWidth - 1;  // never the last column: no automatic wrap
    std::string status = Status(view, usable >= 100);
    // Holds back 12 columns for the name and the gap of two. At width 80, usable is 79, a longer
    // status is cut to 67, and the name gets 79 - 67 - 2 = 10.
    if (TextFormat::Columns(status) + 12 > usable) status = TextFormat::Fit(status, usable - 12);
    size_t nameRoom = usable - TextFormat::Columns(status) - 2;
    if (nNameWidth < nameRoom) nameRoom = nNameWidth;
    std::string name = TextFormat::Fit(view.name, nameRoom);
    // Pads by screen columns, not bytes, so that statuses line up under names with multi-byte
    // characters.
    name.append(nameRoom - TextFormat::Columns(name), ' ');
    return name + "  " + status;
}

std::string ProgressDisplay::PlainLine(const TaskView& view) { return view.name + ": " + Status(view, false); }

std::string ProgressDisplay::TotalLine(const std::vector<TaskView>& views) {
    size_t nDone = 0;
    int64_t nBytes = 0;
    int64_t nTotal = 0;
    bool bSizesKnown = true;
    double speed = 0;
    for (const TaskView& v : views) {
        if (v.state == ViewState::Complete) ++nDone;
        // A failed download still counts in the number of files, but what was left of it must not
        // stretch the total or the ETA.
        if (v.state == ViewState::Failed) continue;
        nBytes += v.state == ViewState::Complete ? v.nFileSize : v.nDownloaded;
        // A finished file of size 0 leaves the total exact; an unfinished one without a size marks
        // it as open.
        if (v.nFileSize > 0)
            nTotal += v.nFileSize;
        else if (v.state != ViewState::Complete)
            bSizesKnown = false;
        if (v.state == ViewState::Downloading) speed += v.bytesPerSecond;
    }
    std::string s = "total  " + std::to_string(nDone) + "/" + std::to_string(views.size()) + " files  " +
                    TextFormat::Bytes(nBytes);
    // Sizes not known yet (downloads not started) make the total and the ETA a lower bound: "+".
    const char* more = bSizesKnown ? "" : "+";
    if (nTotal > 0) s += " / " + TextFormat::Bytes(nTotal) + more;
    s += "  " + TextFormat::Speed(speed);
    // With 100 MiB in total, 40 MiB done and 20 MiB/s, this gives 3 s.
    const double eta = nTotal > 0 && speed > 0 ? static_cast<double>(nTotal - nBytes) / speed : -1.0;
    return s + "  ETA " + TextFormat::Duration(eta) + (eta >= 0 ? more : "");
}

size_t ProgressDisplay::RowsOf(const std::vector<size_t>& columns, size_t nWidth) {
    if (nWidth == 0) nWidth = 1;
    size_t rows = 0;
    // Rounds up: at width 80, 100 columns take 2 rows and 80 take 1. An empty line still takes a
    // row.
    for (size_t c : columns) rows += c == 0 ? 1 : (c + nWidth - 1) / nWidth;
    return rows;
}

void ProgressDisplay::Update(const std::vector<TaskView>& views, bool bForce) {
    // Stored before the interval check, so a message between two draws brings the block back with
    // the newest views.
    m_views = Printed(views);
    const Clock::time_point now = Clock::now();
    switch (m_mode) {
    case DisplayMode::Quiet:
    case DisplayMode::Notices:
        return;
    case DisplayMode::Live:
        if (!bForce && m_bDrawnOnce && now - m_lastDraw < kLiveInterval) return;
        DrawLive();
        break;
    case DisplayMode::Plain:
        // A forced call prints at once, even as the first one.
        if (!bForce && (!m_bDrawnOnce || now - m_lastDraw < kPlainInterval)) {
            // The first plain report comes one interval after the start.
            if (!m_bDrawnOnce) {
                m_bDrawnOnce = true;
                m_lastDraw = now;
            }
            return;
        }
        for (const TaskView& v : m_views) {
            // Other states, such as Queued, get no line of their own here, though TotalLine still
            // takes them in.
            if (v.state == ViewState::Downloading || v.state == ViewState::CheckingMd5 ||
                v.state == ViewState::Retrying)
                std::fprintf(m_pLive, "%s\n", PlainLine(v).c_str());
        }
        if (m_views.size() > 1) std::fprintf(m_pLive, "%s\n", TotalLine(m_views).c_str());
        std::fflush(m_pLive);
        break;
    }
    m_bDrawnOnce = true;
    m_lastDraw = now;
}

void ProgressDisplay::Info(const std::string& line) {
    if (m_mode == DisplayMode::Quiet) return;
    ClearLive();
    std::fprintf(m_pLive, "%s\n", Printable::Of(line, true).c_str());
    std::fflush(m_pLive);
    // Draws the views last stored and leaves m_lastDraw alone, so messages do not delay the next
    // Update.
    if (m_mode == DisplayMode::Live) DrawLive();
}

void ProgressDisplay::Error(const std::string& line) {
    ClearLive();
    std::fprintf(m_pLive, "%s\n", Printable::Of(line, true).c_str());
    std::fflush(m_pLive);
    if (m_mode == DisplayMode::Live) DrawLive();
}

void ProgressDisplay::Finish(const std::vector<TaskView>& views) {
    m_views = Printed(views);
    if (m_mode == DisplayMode::Live) DrawLive();
    // With the count at 0, neither ClearLive nor DrawLive moves back up, so later output lands
    // below these lines.
    m_nLinesDrawn = 0;  // the last lines stay
    m_drawnColumns.clear();
}

void ProgressDisplay::ClearLive() {
    if (m_mode != DisplayMode::Live || m_nLinesDrawn == 0) return;
    // The width is asked anew: a line drawn with 79 columns takes 2 rows once the terminal has
    // shrunk to 40.
    const size_t rows = RowsOf(m_drawnColumns, TerminalWidth());
    // Goes up to the block's first row, blanks it downwards and returns there, so the message
    // starts where the block began.
    std::fprintf(m_pLive, "\r\x1b[%zuA%s", rows, BlankRows(rows).c_str());
    std::fflush(m_pLive);
    m_nLinesDrawn = 0;
    m_drawnColumns.clear();
}

void ProgressDisplay::DrawLive() {
    const size_t width = TerminalWidth();
    const size_t height = TerminalHeight();
    // Only downloads that have not ended; their end was said above as a message.
    std::vector<const TaskView*> active;
    for (const TaskView& v : m_views) {
        // These pointers refer into m_views, which must not change until the lines are built.
        if (v.state != ViewState::Complete && v.state != ViewState::Failed) active.push_back(&v);
    }
    const bool bTotal = m_views.size() > 1;
    // Lines above the top of the screen cannot be redrawn; show as many as fit.
    size_t shown = active.size();
    // One row is kept for the cursor below the block and one for the total. With 24 rows and 30
    // active downloads, room is 22: 21 downloads, "... and 9 more" and the total make 23 lines.
    const size_t room = (height > 2 ? height - 1 : 1) - (bTotal && height > 3 ? 1 : 0);
    const bool bCut = shown > room;
    if (bCut) shown = room > 1 ? room - 1 : 0;

    size_t nameWidth = 12;
    for (size_t i = 0; i < shown; ++i) nameWidth = std::max(nameWidth, TextFormat::Columns(active[i]->name));
    // Long names get at most two fifths of the width, 32 of 80 columns, but the limit never falls
    // below 12.
    nameWidth = std::min(nameWidth, std::max<size_t>(12, width * 2 / 5));

    std::vector<std::string> lines;
    for (size_t i = 0; i < shown; ++i) lines.push_back(LiveLine(*active[i], width, nameWidth));
    if (bCut) lines.push_back("... and " + std::to_string(active.size() - shown) + " more");
    if (bTotal) lines.push_back(TextFormat::Fit(TotalLine(m_views), width > 1 ? width - 1 : 1));

    std::string out = "\r";
    // A resize since the last draw rewraps what was drawn: go up as many rows as it takes now.
    const size_t oldRows = m_nLinesDrawn > 0 ? RowsOf(m_drawnColumns, width) : 0;
    if (oldRows > 0) out += "\x1b[" + std::to_string(oldRows) + "A";
    m_drawnColumns.clear();
    for (const std::string& line : lines) {
        // Each row is erased before it is written, or a shorter line would leave the end of the
        // old one standing.
        out += "\x1b[2K" + line + "\n";
        m_drawnColumns.push_back(TextFormat::Columns(line));
    }
    // If 5 old rows become 3 lines, the 2 left over are blanked and the cursor returns to just
    // below the new block.
    if (oldRows > lines.size()) out += BlankRows(oldRows - lines.size());
    std::fputs(out.c_str(), m_pLive);
    std::fflush(m_pLive);
    m_nLinesDrawn = lines.size();
}

size_t ProgressDisplay::TerminalWidth() const {
    size_t nColumns = 0;
    size_t nRows = 0;
    // Asked on every call, so a resize counts from the next draw on. 80 columns, and 24 rows
    // below, stand in when no size is given.
    if (Terminal::Size(m_pLive, nColumns, nRows) && nColumns > 0) return nColumns;
    return 80;
}

size_t ProgressDisplay::TerminalHeight() const {
    size_t nColumns = 0;
    size_t nRows = 0;
    if (Terminal::Size(m_pLive, nColumns, nRows) && nRows > 0) return nRows;
    return 24;
}
