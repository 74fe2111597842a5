// Chooses the file names downloads are saved under. A file that a run finds at a
// download's name (or at its temporary name) was not written by that download: it is
// never taken as the finished file and never deleted silently. The download moves to
// the first free name "name.1.ext", "name.2.ext", ... instead, unless the user asked
// to overwrite. Names that tasks of the run have chosen are claimed, so two downloads
// never share a target, and no target is another's temporary or control file. Two
// targets may share the stem of a temporary name ("x.tar.xz", "x.tar.sign") where the
// engine gives each task a temporary file of its own.
#pragma once
#include <set>
#include <string>

class TargetNames {
public:
    explicit TargetNames(bool bOverwrite) : m_bOverwrite(bOverwrite) {}

    // The engine gives every task a temporary file of its own (one that knows the options
    // of its hardening, OPT_CREDENTIALS_SAME_ORIGIN and on, does): two targets may then
    // share a stem. Until this is said, they may not.

    // "a.tar.gz", 2 -> "a.tar.2.gz"; ".cfg", 1 -> ".1.cfg"; "README", 1 -> "README-1".
    // The engine's temporary file drops what follows the last dot, so the number goes
    // before it, and a name without a dot gets "-N" ("README.1" would share README.tmp).
    static std::string Numbered(const std::string& name, unsigned n);
    // The engine's temporary file for a target: the name without its extension + ".tmp".
    static std::string TempNameOf(const std::string& name);
    static std::string Join(const std::string& folder, const std::string& name);
    // A name this program reads as its own: a control file (".tavre"), a lock (".lock"),
    // a temporary file (".tmp"), any case, or the session file (sessionName, may be empty)
    // and its lock. A name from a server or a URL never keeps such a name.
    static bool IsReserved(const std::string& name, const std::string& sessionName);
    // The changed name a reserved one is saved under: its last dot becomes "_"
    // ("x.tavre" -> "x_tavre"), or "_" is appended to a name without one.
    static std::string Unreserved(const std::string& name);

    void Claim(const std::string& folder, const std::string& name);
    bool Claimed(const std::string& folder, const std::string& name) const;

    // The name for a download that has written nothing yet; neither the target, nor the
    // temporary file, nor a control file (another download's, NAME.tavre) may exist. note says what was done when it is not simply name.
    // Empty (with note) when no name is free.
    std::string ForNew(const std::string& folder, const std::string& name, std::string& note);
    // The name for a resumed download, whose temporary file is its own: only the target
    // must be free. When it moves, its temporary file moves along.
    std::string ForResumed(const std::string& folder, const std::string& name, std::string& note);

    // The engine chose name (it keeps files it finds and takes the first free numbered
    // name, by the rule of ForNew) for a download that asked for wanted: claims it, and
    // note says why it differs.
    void Chosen(const std::string& folder, const std::string& wanted, const std::string& name, std::string& note);

private:
    std::string NextFree(const std::string& folder, const std::string& name) const;
    bool RemoveForOverwrite(const std::string& path, std::string& note) const;

    bool m_bOverwrite;
    std::set<std::string> m_targets;  // claimed paths
    std::set<std::string> m_temps;    // claimed temporary files
};
