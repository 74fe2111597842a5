// DownloadControl over the controller that runs tavre-get's downloads: the RPC layer's
// calls become its commands, and its observer calls become the RPC notifications.
#pragma once
#include "controller/Downloads.h"
#include "controller/DownloadsObserver.h"
#include "rpc/DownloadControl.h"

#include <mutex>
#include <vector>

// Private inheritance keeps the observer side out of the public interface: only code inside this
// class can pass it on as a DownloadsObserver, while the RPC layer sees nothing but a
// DownloadControl.
class DownloadsControl final : public DownloadControl, private DownloadsObserver {
public:
    explicit DownloadsControl(Downloads& downloads);
    ~DownloadsControl() override;
    DownloadsControl(const DownloadsControl&) = delete;
    DownloadsControl& operator=(const DownloadsControl&) = delete;

    HRESULT Add(const DownloadSpec& spec, DownloadId& id, std::string& error) override;
    HRESULT Pause(DownloadId id, bool bForce) override;
    HRESULT Resume(DownloadId id) override;
    HRESULT Remove(DownloadId id, bool bForce) override;
    void PauseAll(bool bForce) override;
    void ResumeAll() override;
    HRESULT ChangeParts(DownloadId id, uint32_t nParts) override;
    HRESULT Forget(DownloadId id) override;
    void ForgetStopped() override;
    std::vector<DownloadInfo> Snapshot() const override;
    bool Find(DownloadId id, DownloadInfo& out) const override;
    GlobalSettings Settings() const override;
    HRESULT ChangeSettings(const GlobalSettings& settings) override;
    bool SaveSession(std::string& error) override;
    void Shutdown(bool bForce) override;
    void AddObserver(DownloadObserver* pObserver) override;
    void RemoveObserver(DownloadObserver* pObserver) override;

private:
    void Tell(DownloadEvent event, DownloadId id);
    // Each of these overrides narrows its DownloadInfo to the id and the matching event kind and
    // leaves the rest to Tell, so an RPC observer that wants more than the id has to ask for it,
    // with Find for example. OnComplete drops its second argument in the same way.
    void OnStart(const DownloadInfo& info) override { Tell(DownloadEvent::Start, info.id); }
    void OnPause(const DownloadInfo& info) override { Tell(DownloadEvent::Pause, info.id); }
    void OnStop(const DownloadInfo& info) override { Tell(DownloadEvent::Stop, info.id); }
    void OnComplete(const DownloadInfo& info, const std::string&) override { Tell(DownloadEvent::Complete, info.id); }
    void OnError(const DownloadInfo& info) override { Tell(DownloadEvent::Error, info.id); }

    // Held by reference, so the controller must outlive this object.
    Downloads& m_downloads;
    // mutable so that the const methods can lock it too.
    mutable std::mutex m_mutex;
    // Plain pointers: the list does not keep an observer alive.
    std::vector<DownloadObserver*> m_observers;
};
