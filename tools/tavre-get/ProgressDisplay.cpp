/*
 * Turns snapshots of the tasks into lines of text and decides when they are written. Update and
 * Finish keep a copy of the views they receive, so that Info and Error can wipe the live block,
 * print their message where it stood and draw the block again from that copy. The cursor rests on
 * the line below the block between draws, and m_nLinesDrawn says how far it must climb to reach
 * the top; zero means there is nothing on screen to replace.
 */
#include "ProgressDisplay.h"

#include "TextFormat.h"

#include <algorithm>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr auto kLiveInterval = std::chrono::milliseconds(250);
constexpr auto kPlainInterval = std::chrono::seconds(5);

// With width 20, 30 of 100 gives six '=' and a '>' in the seventh place. An unknown size (whole is
// 0) gives an empty bar.
std::string Bar(int64_t part, int64_t whole, size_t nWidth) {
    std::string bar(nWidth, ' ');
    if (whole > 0) {
        // Computed in double, because the product of width and byte count could overflow an
        // integer for huge files.
        size_t filled = static_cast<size_t>(static_cast<double>(nWidth) * static_cast<double>(part) /
                                            static_cast<double>(whole));
        if (filled > nWidth) filled = nWidth;
        for (size_t i = 0; i < filled; ++i) bar[i] = '=';
        if (filled < nWidth && part > 0) bar[filled] = '>';
    }
    return "[" + bar + "]";
}

// A result of -1 means that no estimate is possible: the speed or the size is not known.
double EtaSeconds(const TaskView& v) {
    if (v.bytesPerSecond <= 0.0 || v.nFileSize <= 0) return -1.0;
    return static_cast<double>(v.nFileSize - v.nDownloaded) / v.bytesPerSecond;
}

// The part of a line after the name.
std::string Status(const TaskView& v, bool bWithBar) {
    switch (v.state) {
    case ViewState::Connecting:
        return "connecting...";
    case ViewState::Starting:
        return "starting...";
    case ViewState::Downloading: {
        std::string s;
        if (bWithBar) s = Bar(v.nDownloaded, v.nFileSize, 20) + " ";
        s += TextFormat::Percent(v.nDownloaded, v.nFileSize) + "  " + TextFormat::Bytes(v.nDownloaded) + " / " +
             TextFormat::Bytes(v.nFileSize) + "  " + TextFormat::Speed(v.bytesPerSecond) + "  ETA " +
             TextFormat::Duration(EtaSeconds(v));
        return s;
    }
    case ViewState::CheckingMd5: {
        std::string s;
        if (bWithBar) s = Bar(v.nMd5Done, v.nFileSize, 20) + " ";
        return s + "checking MD5 " + TextFormat::Percent(v.nMd5Done, v.nFileSize) + "  " +
               TextFormat::Bytes(v.nMd5Done) + " / " + TextFormat::Bytes(v.nFileSize);
    }
    case ViewState::Complete: {
        std::string s = "done  " + TextFormat::Bytes(v.nFileSize);
        // Very short runs show no average, which also keeps a zero time out of the division.
        if (v.elapsedSeconds >= 0.5) {
            s += " in " + TextFormat::Duration(v.elapsedSeconds) + " (" +
                 TextFormat::Speed(static_cast<double>(v.nFileSize) / v.elapsedSeconds) + " on average)";
        }
        return s;
    }
    case ViewState::Failed:
        return "failed: " + v.failure;
    case ViewState::Queued:
        return "queued";
    }
    return std::string();
}

} // namespace

ProgressDisplay::ProgressDisplay(DisplayMode mode, std::FILE* pLive) : m_mode(mode), m_pLive(pLive) {}

DisplayMode ProgressDisplay::ModeFor(bool bQuiet) {
    if (bQuiet) return DisplayMode::Quiet;
    return ::isatty(STDERR_FILENO) ? DisplayMode::Live : DisplayMode::Plain;
}

std::string ProgressDisplay::LiveLine(const TaskView& view, size_t nWidth, size_t nNameWidth) {
    if (nWidth < 20) nWidth = 20;
    const size_t usable = nWidth - 1;  // never the last column: no automatic wrap
    // The bar takes 23 columns, so it appears only from a width of 101.
    std::string status = Status(view, usable >= 100);
    // Keeps 12 columns back: two for the gap and at least ten for the name. At width 80, usable is
    // 79, so a status wider than 67 is cut to 67. The unsigned subtractions below rely on Fit
    // never returning more columns than asked.
    if (TextFormat::Columns(status) + 12 > usable) status = TextFormat::Fit(status, usable - 12);
    size_t nameRoom = usable - TextFormat::Columns(status) - 2;
    // The shared name width makes the statuses of all lines start in the same column.
    if (nNameWidth < nameRoom) nameRoom = nNameWidth;
    std::string name = TextFormat::Fit(view.name, nameRoom);
    name.append(nameRoom - TextFormat::Columns(name), ' ');
    return name + "  " + status;
}

std::string ProgressDisplay::PlainLine(const TaskView& view) { return view.name + ": " + Status(view, false); }

void ProgressDisplay::Update(const std::vector<TaskView>& views, bool bForce) {
    // Stored before the interval check, so a message printed between two draws still redraws with
    // the newest figures.
    m_views = views;
    const Clock::time_point now = Clock::now();
    switch (m_mode) {
    case DisplayMode::Quiet:
        return;
    case DisplayMode::Live:
        if (!bForce && m_bDrawnOnce && now - m_lastDraw < kLiveInterval) return;
        DrawLive();
        break;
    case DisplayMode::Plain:
        if (!bForce && (!m_bDrawnOnce || now - m_lastDraw < kPlainInterval)) {
            // The first plain report comes one interval after the start.
            if (!m_bDrawnOnce) {
                m_bDrawnOnce = true;
                m_lastDraw = now;
            }
            return;
        }
        for (const TaskView& v : m_views) {
            if (v.state == ViewState::Downloading || v.state == ViewState::CheckingMd5)
                std::fprintf(stdout, "%s\n", PlainLine(v).c_str());
        }
        std::fflush(stdout);
        break;
    }
    m_bDrawnOnce = true;
    m_lastDraw = now;
}

void ProgressDisplay::Info(const std::string& line) {
    if (m_mode == DisplayMode::Quiet) return;
    // The order matters: the block is erased first, the message takes its place, and the flush
    // puts it on the screen before the block is drawn beneath it through another stream.
    ClearLive();
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    if (m_mode == DisplayMode::Live) DrawLive();
}

void ProgressDisplay::Error(const std::string& line) {
    ClearLive();
    // Pending standard output goes first, so messages keep their order when both streams share a
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (m_mode == DisplayMode::Live) DrawLive();
}

void ProgressDisplay::Finish(const std::vector<TaskView>& views) {
    m_views = views;
    if (m_mode == DisplayMode::Live) DrawLive();
    // With the count at zero, a later message is printed below these lines instead of erasing
    // them.
    m_nLinesDrawn = 0;  // the last lines stay
}

void ProgressDisplay::ClearLive() {
    if (m_mode != DisplayMode::Live || m_nLinesDrawn == 0) return;
    // Returns to column one, climbs to the first line of the block and erases from there to the
    // end of the screen.
    std::fprintf(m_pLive, "\r\x1b[%zuA\x1b[J", m_nLinesDrawn);
    std::fflush(m_pLive);
    m_nLinesDrawn = 0;
}

void ProgressDisplay::DrawLive() {
    const size_t width = TerminalWidth();
    const size_t height = TerminalHeight();
    // Lines above the top of the screen cannot be redrawn; show as many as fit.
    size_t shown = m_views.size();
    // One row stays free for the cursor below the block. With 24 rows and 30 tasks, room is 23, so
    // 22 tasks are shown and the last line reads "... and 8 more".
    const size_t room = height > 2 ? height - 1 : 1;
    const bool bCut = shown > room;
    if (bCut) shown = room - 1;

    size_t nameWidth = 12;
    for (size_t i = 0; i < shown; ++i) nameWidth = std::max(nameWidth, TextFormat::Columns(m_views[i].name));
    // Names get the width of the longest one shown, but at least 12 columns and at most two fifths
    // of the line, which is 32 of 80.
    nameWidth = std::min(nameWidth, std::max<size_t>(12, width * 2 / 5));

    std::string out;
    // Overwrites line by line rather than blanking the block first, and sends everything in one
    // string, which keeps flicker down.
    if (m_nLinesDrawn > 0) out += "\r\x1b[" + std::to_string(m_nLinesDrawn) + "A";
    for (size_t i = 0; i < shown; ++i) out += "\x1b[2K" + LiveLine(m_views[i], width, nameWidth) + "\n";
    if (bCut) out += "\x1b[2K... and " + std::to_string(m_views.size() - shown) + " more\n";
    // Removes what is left of a previous block that was taller than this one.
    out += "\x1b[J";
    std::fputs(out.c_str(), m_pLive);
    std::fflush(m_pLive);
    m_nLinesDrawn = shown + (bCut ? 1 : 0);
}

// Asked again at each draw, so a resized window is followed. 80 columns serve when the stream is
// no terminal or reports zero.
size_t ProgressDisplay::TerminalWidth() const {
    winsize ws{};
    if (::ioctl(::fileno(m_pLive), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

size_t ProgressDisplay::TerminalHeight() const {
    winsize ws{};
    if (::ioctl(::fileno(m_pLive), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return 24;
}
