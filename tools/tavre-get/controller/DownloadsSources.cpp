// The controller's part that speaks of sources: mirrors dropped, pieces fetched again, and
// Metalink documents a download turned out to be.
#include "controller/Downloads.h"

#include "cli/UrlCheck.h"
#include "metalink/MetalinkReader.h"
#include "metalink/MetalinkRequests.h"
#include "os/LocalFiles.h"
#include "os/PathForm.h"
#include "tasks/SourceNotes.h"

#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Only the start is read to tell: a document names its root element within it.
bool LooksLikeMetalink(const std::string& path) {
    // The name alone settles it here: a file named as a Metalink is not opened at all, whatever it
    // holds.
    if (MetalinkRequests::IsMetalinkName(path)) return true;
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    char head[1024] = {};
    // A file shorter than 1024 bytes makes read() fail, yet gcount() still tells how many bytes
    // came, so only those are searched. A file that cannot be opened gives a count of 0 and so the
    // answer false.
    file.read(head, sizeof head);
    return std::string(head, static_cast<size_t>(file.gcount())).find("<metalink") != std::string::npos;
}

} // namespace

// Handles two kinds of event: a dropped source, and anything else counts as a piece fetched again,
// so the caller must pass no third kind. nParam1 finds the download; nParam2 is the piece and is
// read only in the second case.
void Downloads::NoteSource(const EngineEvent& event) {
    TaskTracker* tracker = Find(static_cast<uint32_t>(event.nParam1));
    if (!tracker) return;
    const std::string name = tracker->View().name;
    if (event.nEvent == EVT_SOURCE_DROPPED) {
        Info(SourceNotes::DroppedLine(name, event.text));
        std::string source;
        std::string reason;
        // Text that does not split is passed on whole as the reason, so nothing the engine said is
        // lost.
        if (!SourceNotes::SplitDropped(event.text, source, reason)) reason = event.text;
        const DownloadInfo info = InfoOf(*tracker);
        Tell([&](DownloadsObserver& o) { o.OnSourceDropped(info, source, reason); });
        return;
    }
    const auto u64Piece = static_cast<uint64_t>(event.nParam2);
    Info(SourceNotes::RefetchLine(name, u64Piece));
    const DownloadInfo info = InfoOf(*tracker);
    Tell([&](DownloadsObserver& o) { o.OnPieceRefetched(info, u64Piece); });
}

void Downloads::FollowMetalink(const TaskTracker& tracker, const std::string& path) {
    // Downloads that came out of a document are not followed in turn, so a document that lists
    // itself or another one cannot set off an endless chain.
    if (m_fromMetalink.count(tracker.Url()) || !LooksLikeMetalink(path)) return;
    std::vector<DownloadRequest> requests;
    std::string error;
    if (!MetalinkRequests::Read(path, requests, error)) {
        // A file that only looked like one stays what it is.
        if (MetalinkRequests::IsMetalinkName(path)) Error("tavre-get: not followed: " + error);
        return;
    }
    const std::string folder = std::filesystem::u8path(path).parent_path().u8string();
    Info(path + " is a Metalink document: downloading its " + std::to_string(requests.size()) + " file(s)");
    for (const DownloadRequest& request : requests) {
        m_fromMetalink.insert(request.url);
        m_sources.Remember(request);
        PushQueued(request, folder);
    }
}

bool Downloads::OwnRecord(const TaskSnapshot& snapshot, Json::Value& task) {
    std::string list;
    if (FAILED(m_engine.GetTaskList(&list))) return false;
    Json::Value root;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(list.data(), list.data() + list.size(), &root, &errors) || !root.isArray()) return false;
    for (const Json::Value& entry : root) {
        // The isObject() test comes first because JsonCpp refuses a lookup by member name on a
        // value such as a number or a string.
        if (!entry.isObject() || entry["FileName"].asString() != snapshot.fileName) continue;
        if (PathForm::Absolute(entry["FilePath"].asString()) != PathForm::Absolute(snapshot.filePath)) continue;
        task = entry;
        return true;
    }
    return false;
}

std::string Downloads::MismatchCause(const TaskTracker& tracker, const TaskSnapshot& snapshot) const {
    // With an MD5 too, the engine does not say which of the two failed.
    if (!tracker.ExpectedMd5().empty()) return std::string();
    // The document's digest goes before the server's. Only the part before '=' is used:
    // "sha-256=ab12" from the document gives "SHA-256 mismatch (the Metalink document's digest)".
    // With no digest from either there is no '=' and the result is empty.
    std::string digest = m_sources.DigestOf(tracker.Url());
    std::string who = "the Metalink document's digest";
    if (digest.empty()) {
        digest = snapshot.serverDigest;
        who = "the digest the server stated";
    }
    const size_t eq = digest.find('=');
    if (eq == std::string::npos) return std::string();
    std::string name = digest.substr(0, eq);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name + " mismatch (" + who + ")";
}
