// The names of a run's own files: a download's control file (NAME.tavre beside the target
// NAME) and the session's journal (SESSION.journal). Name rules need them below the
// files themselves (session/ControlFile, session/SessionJournal).
#pragma once
#include <cstring>
#include <string>

struct ControlName {
    static constexpr const char* kSuffix = ".tavre";
    static constexpr const char* kJournalSuffix = ".journal";

    static std::string NameFor(const std::string& targetName) { return targetName + kSuffix; }
    // The target name of a control file's name; empty when it is not one.
    static std::string TargetOf(const std::string& controlName) {
        const size_t n = std::strlen(kSuffix);
        if (controlName.size() <= n || controlName.compare(controlName.size() - n, n, kSuffix) != 0)
            return std::string();
        return controlName.substr(0, controlName.size() - n);
    }
};
