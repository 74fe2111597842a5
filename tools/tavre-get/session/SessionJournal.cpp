/*
 * Keeps an append-only record of task changes beside a session file and merges it back on a
 * resume. Reset ties the journal to a session text by its hash and must come before Add, which
 * writes a header with that hash ahead of its first record. Apply recomputes the hash from the
 * session text it is given and merges nothing unless the header agrees. Records are merged in the
 * order they were written, each replacing the task it belongs to or being appended.
 */
#include "session/SessionJournal.h"

#include "os/SessionFile.h"
#include "session/TaskListText.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

namespace {

// Written by HeaderLine and looked up by Apply; with a different key, journals already on disk
// would no longer be applied.
constexpr const char* kBaseKey = "JournalOf";

std::string Text(const Json::Value& task, const char* key) {
    const Json::Value& v = task[key];
    return v.isString() ? v.asString() : std::string();
}

// Always 16 digits with leading zeros, plus the terminator: 255 gives "00000000000000ff". Apply
// compares this text, so both sides need the same width.
std::string HashText(uint64_t u64) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(u64));
    return buffer;
}

int64_t Number(const Json::Value& v) {
    if (v.isString()) return std::strtoll(v.asString().c_str(), nullptr, 10);
    if (v.isIntegral()) return v.asInt64();
    return 0;
}

// A task that was saved before its first start: no size known, nothing written.
bool NeverStarted(const Json::Value& task) {
    return Text(task, "Status") == "Waiting" && Number(task["FileSize"]) == 0 && Number(task["CompleteBytes"]) == 0;
}

// The lines come without their newline: "a\nb\nc" gives "a" and "b", and the unfinished "c" is
// dropped.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A line without its end is a write a kill cut short.
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Where each task of root is, by folder and name and (never started) by URL and folder.
class TaskIndex {
public:
    explicit TaskIndex(const Json::Value& root) {
        for (Json::ArrayIndex i = 0; i < root.size(); ++i) Note(root[i], i);
    }
    void Note(const Json::Value& task, Json::ArrayIndex i) {
        const std::string name = Text(task, "FileName");
        // For two tasks of the same folder and name the later place wins. A task without a name
        // can be found through m_unstarted alone.
        if (!name.empty()) m_byName[{Text(task, "FilePath"), name}] = i;
        if (NeverStarted(task)) m_unstarted[{Text(task, "DownloadUrl"), Text(task, "FilePath")}].push_back(i);
    }
    // The place for task, or root.size() to append it.
    Json::ArrayIndex Find(const Json::Value& task, Json::ArrayIndex nEnd) {
        const auto named = m_byName.find({Text(task, "FilePath"), Text(task, "FileName")});
        if (named != m_byName.end()) return named->second;
        const auto unstarted = m_unstarted.find({Text(task, "DownloadUrl"), Text(task, "FilePath")});
        if (unstarted == m_unstarted.end() || unstarted->second.empty()) return nEnd;
        const Json::ArrayIndex i = unstarted->second.front();
        // A place is handed out once. With waiting tasks of one URL and folder at places 3 and 5,
        // the first new record takes 3, the second 5, and a third is appended.
        unstarted->second.erase(unstarted->second.begin());
        return i;
    }

private:
    std::map<std::pair<std::string, std::string>, Json::ArrayIndex> m_byName;
    std::map<std::pair<std::string, std::string>, std::vector<Json::ArrayIndex>> m_unstarted;
};

// Moves the tasks out of root, so the caller must replace root with the result. The keys of an
// object are dropped, and a root that is neither array nor object gives an empty list.
Json::Value AsArray(Json::Value& root) {
    Json::Value list(Json::arrayValue);
    if (root.isArray() || root.isObject()) {
        for (Json::Value& task : root) list.append(std::move(task));
    }
    return list;
}

} // namespace

SessionJournal::SessionJournal(std::string sessionPath) : m_strPath(PathFor(sessionPath)) {}

std::string SessionJournal::FinishedLine(const PendingTask& task, int64_t nFileSize, bool bSupportPartial,
                                         uint32_t nParts) {
    Json::Value list = TaskListText::ProbedTaskList(task, nFileSize, bSupportPartial, nParts);
    list[0]["Status"] = "Complete";
    // The first part's offset is set to the whole size, as text: a file of 1000 bytes gets "1000".
    list[0]["WriteOffset"][0] = std::to_string(nFileSize);
    return TaskListText::ToText(list);
}

uint64_t SessionJournal::Hash(const std::string& text) {
    uint64_t u64 = 14695981039346656037ull;
    for (char c : text) {
        // The cast matters where char is signed: a byte such as 0xE9 would be sign-extended and
        // give another hash. The multiplication is meant to wrap at 64 bits.
        u64 ^= static_cast<unsigned char>(c);
        u64 *= 1099511628211ull;
    }
    return u64;
}

std::string SessionJournal::HeaderLine() const {
    return std::string("{\"") + kBaseKey + "\":\"" + HashText(m_u64Base) + "\"}\n";
}

void SessionJournal::Reset(const std::string& sessionText) {
    const uint64_t u64 = Hash(sessionText);
    // The same text with nothing journalled needs no work. If records were written, the file must
    // go even when the text is unchanged.
    if (m_bBased && u64 == m_u64Base && !m_bWritten) return;
    m_bBased = true;
    m_u64Base = u64;
    // What it held is in the file now. Where it cannot be removed, the next record empties
    // it, and its header no longer matches the session text in the meantime.
    std::string error;
    SessionFile(m_strPath).Remove(error);
    m_bWritten = false;
}

// Unlike Reset this keeps the base hash, so the next Add starts a new journal for the same session
// text.
void SessionJournal::Drop() {
    if (!m_bWritten) return;
    std::string error;
    SessionFile(m_strPath).Remove(error);
    m_bWritten = false;
}

bool SessionJournal::Add(const std::string& listLine, std::string& error) {
    if (!m_bBased) {
        error = "no session file to add to";
        return false;
    }
    // Header and first record go out in one append, which also empties whatever the file held.
    // m_bWritten changes after success alone, so a failed first Add is followed by another attempt
    // with the header.
    std::string text = m_bWritten ? std::string() : HeaderLine();
    text += listLine;
    // Without the closing newline Lines would take the record for a torn one, and the next record
    // would run into it.
    if (text.empty() || text.back() != '\n') text += '\n';
    if (!SessionFile(m_strPath).Append(text, !m_bWritten, error)) return false;
    m_bWritten = true;
    return true;
}

size_t SessionJournal::Apply(const std::string& journalText, const std::string& sessionText, Json::Value& root) {
    const std::vector<std::string> lines = Lines(journalText);
    if (lines.empty()) return 0;
    Json::Value header;
    std::string error;
    if (!TaskListText::Parse(lines.front(), header, error) || !header.isObject() ||
        Text(header, kBaseKey) != HashText(Hash(sessionText)))
        return 0;
    // Done after the header has matched, so a journal that does not belong leaves root untouched.
    // The index needs the array form, since it stores places.
    root = AsArray(root);
    TaskIndex index(root);
    size_t nMerged = 0;
    for (size_t n = 1; n < lines.size(); ++n) {
        Json::Value record;
        // Only lists the session file itself could hold; anything else is skipped.
        if (!TaskListText::NormalizeValue(lines[n], record, error) || !record.isArray()) continue;
        for (Json::Value& task : record) {
            const Json::ArrayIndex i = index.Find(task, root.size());
            if (i == root.size())
                root.append(std::move(task));
            else
                root[i] = std::move(task);
            // Both branches leave the task at place i. Noting it lets a later line for the same
            // folder and name replace it, so the newest record wins.
            index.Note(root[i], i);
            ++nMerged;
        }
    }
    return nMerged;
}
