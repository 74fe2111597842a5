/*
 * Finds a file name for a download that clashes neither with names claimed in this run nor with
 * files on disk. ForNew and ForResumed keep the wanted name if it is free or can be cleared by
 * overwriting, and otherwise take a numbered one from NextFree. Chosen only records a name picked
 * elsewhere. A settled name goes through Claim, which fills the two path sets that Claimed tests
 * for later downloads. NextFree itself claims nothing, so its callers must do so before the next
 * name is chosen.
 */
#include "run/TargetNames.h"

#include "os/LocalFiles.h"
#include "os/PathForm.h"
#include "run/ControlName.h"
#include "text/AsciiText.h"


namespace {

constexpr unsigned kMaxNumber = 9999;

// A dangling link is a name in use too.
bool Exists(const std::string& path) { return LocalFiles::Exists(path); }

// Only a file or a link can be replaced; a folder at the name stays.
bool Replaceable(const std::string& path) { return LocalFiles::IsFileOrLink(path); }

bool EndsWith(const std::string& name, const std::string& suffix) {
    // The name must be longer than the suffix, so ".tmp" alone does not match.
    return name.size() > suffix.size() &&
           AsciiText::EqualIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
}

} // namespace

bool TargetNames::IsReserved(const std::string& name, const std::string& sessionName) {
    if (EndsWith(name, ControlName::kSuffix) || EndsWith(name, ".lock") || EndsWith(name, ".tmp")) return true;
    // The session file's names are compared exactly, while the suffixes above match in any letter
    // case.
    return !sessionName.empty() &&
           (name == sessionName || name == sessionName + ".lock" || name == sessionName + ControlName::kJournalSuffix);
}

std::string TargetNames::Unreserved(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A leading dot does not start an extension here: ".profile" becomes ".profile_", while
    // "a.b.lock" becomes "a.b_lock".
    if (dot == std::string::npos || dot == 0) return name + "_";
    return name.substr(0, dot) + "_" + name.substr(dot + 1);
}

std::string TargetNames::Numbered(const std::string& name, unsigned n) {
    const size_t dot = name.rfind('.');
    // "README.1" would share the temporary file "README.tmp" with "README".
    if (dot == std::string::npos) return name + "-" + std::to_string(n);
    return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

std::string TargetNames::TempNameOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    // Names that differ only after the last dot share a result: "x.tar.xz" and "x.tar.sign" both
    // give "x.tar.tmp". A name like ".cfg" has an empty stem and gives ".tmp".
    return (dot == std::string::npos ? name : name.substr(0, dot)) + ".tmp";
}

std::string TargetNames::Join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && PathForm::IsSeparator(folder.back())) return folder + name;
    return folder + "/" + name;
}

void TargetNames::Claim(const std::string& folder, const std::string& name) {
    m_targets.insert(Join(folder, name));
    m_temps.insert(Join(folder, TempNameOf(name)));
}

// After "a.zip" is claimed, "a.tmp" is refused because it is in m_temps; after "a.tmp" is claimed,
// "a.zip" is refused because its temporary file would be that target. Two equal temporary names
// alone are no clash, so "x.tar.xz" and "x.tar.sign" can both be claimed.
bool TargetNames::Claimed(const std::string& folder, const std::string& name) const {
    const std::string controlOf = ControlName::TargetOf(name);
    // Neither its file, nor its temporary file, nor its control file may be another's file.
    return m_targets.count(Join(folder, name)) || m_targets.count(Join(folder, TempNameOf(name))) ||
           m_targets.count(Join(folder, ControlName::NameFor(name))) || m_temps.count(Join(folder, name)) ||
           (!controlOf.empty() && m_targets.count(Join(folder, controlOf)));
}

std::string TargetNames::NextFree(const std::string& folder, const std::string& name) const {
    for (unsigned n = 1; n <= kMaxNumber; ++n) {
        const std::string candidate = Numbered(name, n);
        if (Claimed(folder, candidate)) continue;
        // Stricter than ForNew: a temporary file on disk rules the candidate out even if another
        // task owns it. ForResumed relies on this when it renames its own file to the new
        // temporary name.
        if (Exists(Join(folder, candidate)) || Exists(Join(folder, TempNameOf(candidate))) ||
            Exists(Join(folder, ControlName::NameFor(candidate))))
            continue;
        return candidate;
    }
    return std::string();
}

bool TargetNames::RemoveForOverwrite(const std::string& path, std::string& note) const {
    // Nothing there counts as success and adds nothing to note, so ForNew can chain the calls; a
    // folder or a failed removal ends the chain.
    if (!Exists(path)) return true;
    if (!Replaceable(path) || !LocalFiles::Remove(path)) return false;
    note += (note.empty() ? "replaced " : ", ") + path;
    return true;
}

std::string TargetNames::ForNew(const std::string& folder, const std::string& name, std::string& note) {
    note.clear();
    const std::string target = Join(folder, name);
    const std::string temp = Join(folder, TempNameOf(name));
    const std::string control = Join(folder, ControlName::NameFor(name));
    // Another task's live temporary file at the stem: the engine gives this task its own.
    const bool bTempOfOther = m_temps.count(temp) != 0;
    if (!Claimed(folder, name)) {
        // A temporary file of another task is in use and must not be removed, so it is passed
        // over. Two removals give the note "--overwrite: replaced d/a.zip, d/a.tmp".
        if (m_bOverwrite && RemoveForOverwrite(target, note) && (bTempOfOther || RemoveForOverwrite(temp, note)) &&
            RemoveForOverwrite(control, note)) {
            Claim(folder, name);
            if (!note.empty()) note = "--overwrite: " + note;
            return name;
        }
        if (!Exists(target) && (bTempOfOther || !Exists(temp)) && !Exists(control)) {
            Claim(folder, name);
            return name;
        }
    }
    const std::string free = NextFree(folder, name);
    // Claimed is asked first: another download's file may already be on disk, and Exists would
    // then report it as foreign to the session.
    const std::string why = Claimed(folder, name) ? " is the file of another download"
                            : Exists(target)      ? " exists and was not downloaded by this session"
                            : Exists(temp)        ? " has a temporary file " + temp + " that is not this session's"
                                                  : " has a control file " + control + " of another download";
    // An empty result claims nothing; the caller must read it as no name at all.
    if (free.empty()) {
        note = target + why + ", and no numbered name is free";
        return free;
    }
    Claim(folder, free);
    note = target + why + "; saving as " + Join(folder, free);
    return free;
}

void TargetNames::Chosen(const std::string& folder, const std::string& wanted, const std::string& name,
                         std::string& note) {
    note.clear();
    // With an empty wanted there is no name to compare, so note stays empty.
    if (!wanted.empty() && wanted != name) {
        const std::string target = Join(folder, wanted);
        const std::string temp = Join(folder, TempNameOf(wanted));
        const std::string control = Join(folder, ControlName::NameFor(wanted));
        // Nothing there now: another task of the engine held the name when this one was added.
        const std::string why = Claimed(folder, wanted) ? " is the file of another download"
                                : Exists(target)       ? " exists and was not downloaded by this session"
                                : Exists(temp)         ? " has a temporary file " + temp + " that is not this session's"
                                : Exists(control)      ? " has a control file " + control + " of another download"
                                                       : " is the file of another download";
        note = target + why + "; saving as " + Join(folder, name);
    }
    // Claimed without a test, since the name is already settled; a repeated claim changes nothing
    // in the sets.
    Claim(folder, name);
}

std::string TargetNames::ForResumed(const std::string& folder, const std::string& name, std::string& note) {
    note.clear();
    const std::string target = Join(folder, name);
    if (!Claimed(folder, name)) {
        if (!Exists(target)) {
            Claim(folder, name);
            return name;
        }
        if (m_bOverwrite && RemoveForOverwrite(target, note)) {
            Claim(folder, name);
            note = "--overwrite: " + note;
            return name;
        }
    }
    const std::string free = NextFree(folder, name);
    const std::string why =
        Claimed(folder, name) ? " is the file of another download" : " exists and was not downloaded by this session";
    if (free.empty()) {
        note = target + why + ", and no numbered name is free";
        return free;
    }
    const std::string oldTemp = Join(folder, TempNameOf(name));
    const std::string newTemp = Join(folder, TempNameOf(free));
    std::string error;
    // If "a.zip" exists and "a.1.zip" is free, "a.tmp" is renamed to "a.1.tmp", so the bytes
    // already written stay with the download. When the name is claimed, the temporary file may be
    // the other download's and is left alone. A failed rename returns before Claim, so the free
    // name stays unclaimed.
    if (Exists(oldTemp) && !Claimed(folder, name) && !LocalFiles::Rename(oldTemp, newTemp, error)) {
        note = target + why + "; its temporary file cannot be renamed to " + newTemp + ": " + error;
        return std::string();
    }
    Claim(folder, free);
    note = target + why + "; continuing as " + Join(folder, free);
    return free;
}
