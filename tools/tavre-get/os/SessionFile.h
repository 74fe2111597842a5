// The file that keeps a session's task list between runs. It is replaced atomically
// (a temporary file in the same folder, flushed to disk, then renamed over the old
// one), so a crash or a full disk leaves either the old list or the new one, never a
// half-written file.
#pragma once
#include <cstdint>
#include <string>

class SessionFile {
public:
    // A longer file is refused unread: no list this program writes comes near it.
    static constexpr int64_t kMaxBytes = int64_t(512) * 1024 * 1024;

    explicit SessionFile(std::string strPath);

    const std::string& Path() const { return m_strPath; }

    // bExists is false (and the result true) when there is no file yet.
    bool Read(std::string& text, bool& bExists, std::string& error) const;
    bool Write(const std::string& text, std::string& error) const;
    // Adds text at the end in one write (a kill leaves at most a torn last piece), the file
    // made, its owner's only, when missing; bFresh empties it first. Not flushed to disk:
    // what it must survive is the process's end, which the write already covers.
    bool Append(const std::string& text, bool bFresh, std::string& error) const;
    // Removes the file; gone already is no failure.
    bool Remove(std::string& error) const;

private:
    std::string m_strPath;
};
