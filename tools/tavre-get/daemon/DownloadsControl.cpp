/*
 * Stands between the RPC side and the controller: most commands go straight on to Downloads, while
 * those for all downloads are made here from a snapshot and single calls. The object is itself an
 * observer of Downloads from construction to destruction, so Downloads must outlive it. It keeps a
 * separate list of its own observers, which Tell() serves under m_mutex.
 */
#include "daemon/DownloadsControl.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

DownloadsControl::DownloadsControl(Downloads& downloads) : m_downloads(downloads) {
    m_downloads.AddObserver(this);
}

DownloadsControl::~DownloadsControl() { m_downloads.RemoveObserver(this); }

HRESULT DownloadsControl::Add(const DownloadSpec& spec, DownloadId& id, std::string& error) {
    // The controller takes a plain name: folders of out join dir, made first.
    DownloadSpec plain = spec;
    // With dir "/d" and out "a/b.iso" the controller gets dir "/d/a" and out "b.iso". An empty out
    // leaves dir as it came.
    if (!spec.out.empty()) {
        const fs::path target = fs::u8path(spec.dir) / fs::u8path(spec.out);
        plain.dir = target.parent_path().u8string();
        plain.out = target.filename().u8string();
    }
    if (!plain.dir.empty()) {
        std::error_code ec;
        // A folder that already exists is no error here, and the error_code form reports a failure
        // without throwing.
        fs::create_directories(fs::u8path(plain.dir), ec);
        if (ec) {
            error = "cannot make the folder " + plain.dir + ": " + ec.message();
            return E_ACCESSDENIED;
        }
    }
    return m_downloads.Add(plain, id, error);
}

HRESULT DownloadsControl::Pause(DownloadId id, bool) { return m_downloads.Pause(id); }

HRESULT DownloadsControl::Resume(DownloadId id) { return m_downloads.Resume(id); }

HRESULT DownloadsControl::Remove(DownloadId id, bool) { return m_downloads.Remove(id); }

// Paused and ended downloads are passed over. The result of each Pause() is ignored, so one that
// fails does not keep the rest from being paused.
void DownloadsControl::PauseAll(bool) {
    for (const DownloadInfo& info : m_downloads.Snapshot())
        if (info.state == DownloadState::Active || info.state == DownloadState::Waiting) m_downloads.Pause(info.id);
}

void DownloadsControl::ResumeAll() {
    for (const DownloadInfo& info : m_downloads.Snapshot())
        if (info.state == DownloadState::Paused) m_downloads.Resume(info.id);
}

HRESULT DownloadsControl::ChangeParts(DownloadId id, uint32_t nParts) { return m_downloads.ChangeParts(id, nParts); }

HRESULT DownloadsControl::Forget(DownloadId id) { return m_downloads.Forget(id); }

void DownloadsControl::ForgetStopped() {
    for (const DownloadInfo& info : m_downloads.Snapshot())
        if (info.state == DownloadState::Complete || info.state == DownloadState::Error ||
            info.state == DownloadState::Removed)
            m_downloads.Forget(info.id);
}

std::vector<DownloadInfo> DownloadsControl::Snapshot() const { return m_downloads.Snapshot(); }

bool DownloadsControl::Find(DownloadId id, DownloadInfo& out) const { return m_downloads.Find(id, out); }

GlobalSettings DownloadsControl::Settings() const { return m_downloads.Settings(); }

HRESULT DownloadsControl::ChangeSettings(const GlobalSettings& settings) { return m_downloads.ChangeSettings(settings); }

bool DownloadsControl::SaveSession(std::string& error) { return SUCCEEDED(m_downloads.SaveSession(error)); }

void DownloadsControl::Shutdown(bool) { m_downloads.Stop(); }

void DownloadsControl::AddObserver(DownloadObserver* pObserver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.push_back(pObserver);
}

// Takes out every entry of this pointer, so an observer added twice is gone after one call. The
// lock makes it wait for a Tell() in progress on another thread; once it returns, the observer is
// called no more and can be destroyed.
void DownloadsControl::RemoveObserver(DownloadObserver* pObserver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), pObserver), m_observers.end());
}

// The lock is held during the calls and std::mutex is not recursive, so an observer must not add
// or remove observers from within OnDownloadEvent().
void DownloadsControl::Tell(DownloadEvent event, DownloadId id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (DownloadObserver* o : m_observers) o->OnDownloadEvent(event, id);
}
