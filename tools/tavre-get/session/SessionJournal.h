// What changed in a session since its file was last written whole: the task lists of the
// downloads started since, one line each, in a file beside it (SESSION.journal). Writing
// the whole list at every start made a run of many downloads quadratic; a line costs
// the same whatever the session holds. The session file stays a plain task list; a
// resume reads both.
//
// The journal's first line names the session text it adds to (a hash of it): records
// of an older or newer session file are never applied to the wrong one. A kill while a
// line is written leaves a torn last line, which is skipped.
#pragma once
#include "run/ControlName.h"
#include "session/TaskListText.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

class SessionJournal {
public:
    static std::string PathFor(const std::string& sessionPath) { return sessionPath + kSuffix; }
    static constexpr const char* kSuffix = ControlName::kJournalSuffix;

    explicit SessionJournal(std::string sessionPath);

    // The session file now holds sessionText: what the journal held is in it.
    void Reset(const std::string& sessionText);
    // The session file holds what the records say (its text unchanged).
    void Drop();
    // A session text is known to add to (Reset was called in this run).
    bool Based() const { return m_bBased; }
    // Adds a task list (one line of normal text, as TaskListText writes it).
    bool Add(const std::string& listLine, std::string& error);

    // The tasks of the journal text that adds to sessionText, merged into root (a list
    // TaskListText::NormalizeValue made; an object of tasks becomes an array). A task
    // replaces the one saved at its folder and name, else a task of its URL and folder
    // that was never started, else it is appended. Returns how many tasks were merged.
    static size_t Apply(const std::string& journalText, const std::string& sessionText, Json::Value& root);
    // The record of a download finished under its name: a resume keeps the file, where the
    // session file alone would still describe it as under way.
    static std::string FinishedLine(const PendingTask& task, int64_t nFileSize, bool bSupportPartial,
                                    uint32_t nParts);
    // FNV-1a of text: the same on every build and platform.
    static uint64_t Hash(const std::string& text);

private:
    std::string HeaderLine() const;

    std::string m_strPath;
    bool m_bBased = false;
    uint64_t m_u64Base = 0;
    bool m_bWritten = false;  // the file holds the header for m_u64Base
};
