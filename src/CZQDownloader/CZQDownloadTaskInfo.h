// The task record: one download's state, read live by the host through
// ITAVRETaskInfo and kept up to date by the task's downloader and its parts.
#pragma once
#include "CZQUnknown.h"
#include "TaskFailure.h"
#include "TaskSources.h"
#include "Platform/Time.h"
#include "Utils/TextUtils.h"
#include "Utils/Mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A 64-bit counter that part threads write in place while others read it.
class AtomicInt64 {
public:
    AtomicInt64(int64_t v = 0) : m_v(v) {}  // NOLINT: implicit by design, used like an int64_t
    AtomicInt64(const AtomicInt64& o) : m_v(o.load()) {}
    AtomicInt64& operator=(const AtomicInt64& o) {
        store(o.load());
        return *this;
    }
    AtomicInt64& operator=(int64_t v) {
        store(v);
        return *this;
    }
    operator int64_t() const { return load(); }  // NOLINT
    int64_t load() const { return m_v.load(std::memory_order_relaxed); }
    void store(int64_t v) { m_v.store(v, std::memory_order_relaxed); }
    int64_t fetch_add(int64_t v) { return m_v.fetch_add(v, std::memory_order_relaxed); }
    AtomicInt64& operator+=(int64_t v) {
        fetch_add(v);
        return *this;
    }

private:
    std::atomic<int64_t> m_v;
};

// Orders keys by UTF-16 code units, as the task list's readers expect.
struct Utf16Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return CompareUtf16(a, b) < 0; }
};

// A WriteTo entry for a block whose end follows from its start.
constexpr int64_t BLOCK_END_BY_RULE = -1;

enum : uint32_t { TIME_START = 0, TIME_LAST_START = 1, TIME_DURATION = 2 };

class CZQDownloadTaskInfo final : public ITAVRETaskInfo, public CZQUnknown {
public:
    CZQDownloadTaskInfo(uint32_t dwTaskId, uint32_t dwPartCount);
    ~CZQDownloadTaskInfo() override;

    TAVRE_DECLARE_FORWARDING_UNKNOWN()

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ITAVRETaskInfo
    HRESULT STDMETHODCALLTYPE GetPropBool(uint32_t nPropId, BOOL* pbValue) override;
    HRESULT STDMETHODCALLTYPE GetPropUInt32(uint32_t nPropId, uint32_t* pdwValue) override;
    HRESULT STDMETHODCALLTYPE Reserved1(uint32_t nPropId, void* pValue) override;
    HRESULT STDMETHODCALLTYPE GetPropInt64Array(uint32_t nPropId, unsigned char* pBuffer, uint32_t* pnCount) override;
    HRESULT STDMETHODCALLTYPE GetPropInt64ArrayCount(uint32_t nPropId, uint32_t* pnCount) override;
    HRESULT STDMETHODCALLTYPE GetPropInt64(uint32_t nPropId, int64_t* pi64Value) override;
    HRESULT STDMETHODCALLTYPE Reserved2(uint32_t nPropId, void* pValue) override;
    HRESULT STDMETHODCALLTYPE GetPropString(uint32_t nPropId, wchar_t* pszBuffer, uint32_t* pcchBuffer) override;
    HRESULT STDMETHODCALLTYPE GetPropStringLength(uint32_t nPropId, uint32_t* pcchLength) override;
    HRESULT STDMETHODCALLTYPE GetPropType(uint32_t nPropId, uint32_t* pnType) override;
    HRESULT STDMETHODCALLTYPE SetCustomValue(const wchar_t* pszKey, const wchar_t* pszValue) override;
    HRESULT STDMETHODCALLTYPE GetCustomValue(const wchar_t* pszKey, wchar_t* pszBuffer, uint32_t* pcchBuffer) override;
    HRESULT STDMETHODCALLTYPE GetCustomValueLength(const wchar_t* pszKey, uint32_t* pcchLength) override;

    // Engine-side copies and setters (each under m_csFields).
    std::wstring GetDownloadUrl() const;
    std::wstring GetFilePath() const;
    std::wstring GetFileName() const;
    std::wstring GetExpectedMD5() const;
    std::vector<int64_t> GetWriteOffset() const;
    void SetDownloadUrl(const std::wstring& str);
    void SetFilePath(const std::wstring& str);
    void SetFileName(const std::wstring& str);
    // The name a download was given or found before it took a free one (PROP_REQUESTED_FILE_NAME).
    std::wstring GetRequestedFileName() const;
    void SetRequestedFileName(const std::wstring& str);
    // The origin ("scheme://host:port") the host's URL had, which credential headers
    // stay with after a redirect changed DownloadUrl; empty: DownloadUrl's own.
    std::wstring GetHeaderOrigin() const;
    void SetHeaderOrigin(const std::wstring& str);
    // The temporary file's name in the target folder when it is not the usual one
    // (another task or a foreign file held that); empty: the usual one.
    std::wstring GetTempName() const;
    void SetTempName(const std::wstring& str);
    void SetExpectedMD5(const std::wstring& str);
    std::map<std::wstring, std::wstring, Utf16Less> GetCustom() const;
    // Inserts unless the key is present (the task-list reader keeps the first value).
    void InsertCustomIfAbsent(const std::wstring& strKey, const std::wstring& strValue);

    void StampTime(uint32_t nWhich);
    std::wstring GetTimeText(uint32_t nWhich) const;
    SYSTEMTIME GetTime(uint32_t nWhich) const;
    void SetTime(uint32_t nWhich, const SYSTEMTIME& st);
    TaskDuration GetDuration() const;
    void SetDuration(const TaskDuration& d);

    // The server's validators from the last probe (empty when it sent none).
    std::wstring GetETag() const;
    std::wstring GetLastModified() const;
    void SetValidators(const std::wstring& strETag, const std::wstring& strLastModified);
    // What a ranged request sends as If-Range: a strong ETag, else the Last-Modified
    // date, else nothing.
    std::wstring GetIfRangeValidator() const;
    // The HTTP version of the last probe's answer ("1.1", "2"); empty when unknown.
    std::wstring GetHttpVersion() const;
    void SetHttpVersion(const std::wstring& strVersion);

    // Runs f under the record's field lock, so that a snapshot sees the plan fields
    // (block starts, counts, the cursor, the finished total) before or after f, never
    // in between. f must not call back into the record.
    template <class F>
    void ChangePlan(F&& f) {
        MutexLock lock(m_csFields);
        f();
    }

    // Bytes from the file's start that are all written: up to the first block whose
    // count falls short of its length (and never past the cursor).
    int64_t FinishedPrefix();

    // Replaces both part lists (only while no part exists); every block end goes back
    // to the 4 MiB rule.
    void SetPartLists(const std::vector<int64_t>& vecWriteOffset, const std::vector<int64_t>& vecWriteFrom);
    // Recorded block ends, one per WriteFrom entry (only while no part exists).
    void SetBlockEnds(const std::vector<int64_t>& vecWriteTo);

    struct Snapshot {
        uint32_t TaskId;
        std::wstring DownloadUrl, FilePath, FileName, MD5;
        int64_t FileSize, DownloadedBytes, CompleteBytes, CurrPosition, MD5CheckedSize;
        bool SupportPartial;
        std::vector<int64_t> WriteOffset, WriteFrom, WriteTo;
        uint32_t Status, PartCount;
        SYSTEMTIME StartTime, LastStartTime;
        TaskDuration DownloadDuration;
        std::map<std::wstring, std::wstring, Utf16Less> Custom;
        std::wstring ETag, LastModified;
        std::wstring HeaderOrigin, TempName;
        uint32_t RestartCount;
        bool SizeUnknown;
        bool HostRenames;
        TaskSources::Data Sources;
    };
    Snapshot TakeSnapshot() const;

    const uint32_t TaskId;

    // The numbers: single aligned values, read and written whole by any thread.
    int64_t GetFileSize() const { return FileSize; }
    void SetFileSize(int64_t v) { FileSize = v; }
    int64_t GetDownloadedBytes() const { return DownloadedBytes; }
    void SetDownloadedBytes(int64_t v) { DownloadedBytes = v; }
    void AddDownloadedBytes(int64_t v) { DownloadedBytes += v; }
    int64_t GetCompleteBytes() const { return CompleteBytes; }
    void SetCompleteBytes(int64_t v) { CompleteBytes = v; }
    void AddCompleteBytes(int64_t v) { CompleteBytes += v; }
    int64_t GetCurrPosition() const { return CurrPosition; }
    void SetCurrPosition(int64_t v) { CurrPosition = v; }
    int64_t GetMD5CheckedSize() const { return MD5CheckedSize; }
    void SetMD5CheckedSize(int64_t v) { MD5CheckedSize = v; }
    bool GetSupportPartial() const { return SupportPartial; }
    void SetSupportPartial(bool b) { SupportPartial = b; }
    bool GetSizeUnknown() const { return SizeUnknown; }
    void SetSizeUnknown(bool b) { SizeUnknown = b; }
    // The host names the finished file itself (OPT_HOST_RENAMES): it stays at its temporary name.
    bool GetHostRenames() const { return HostRenames; }
    void SetHostRenames(bool b) { HostRenames = b; }
    // Where the temporary file is (or will be): the recorded name, else the usual one.
    std::wstring GetTempFilePath() const;
    uint32_t GetStatus() const { return Status; }
    void SetStatus(uint32_t n) { Status = n; }
    // Sets nNew only while the status is still *pnExpected; otherwise *pnExpected gets it.
    bool ReplaceStatus(uint32_t* pnExpected, uint32_t nNew) {
        return Status.compare_exchange_strong(*pnExpected, nNew);
    }
    uint32_t GetPartCount() const { return PartCount; }
    void SetPartCount(uint32_t n) { PartCount = n; }
    uint32_t GetRestartCount() const { return RestartCount; }
    void SetRestartCount(uint32_t n) { RestartCount = n; }
    void CountRestart() { ++RestartCount; }
    void SetConnectionState(uint32_t nConnected, uint32_t nRetryAttempt) {
        ConnectedParts = nConnected;
        RetryAttempt = nRetryAttempt;
    }

    // The part lists in place: the parts write their entries while others read them; the
    // lengths change only through SetPartLists (under m_csFields, while no part exists).
    class PartList {
    public:
        explicit PartList(std::vector<AtomicInt64>& v) : m_v(v) {}
        AtomicInt64& operator[](size_t i) const { return m_v[i]; }
        size_t size() const { return m_v.size(); }
        bool empty() const { return m_v.empty(); }
        std::vector<AtomicInt64>::iterator begin() const { return m_v.begin(); }
        std::vector<AtomicInt64>::iterator end() const { return m_v.end(); }

    private:
        std::vector<AtomicInt64>& m_v;
    };
    // Each part's bytes written of its current block.
    PartList WriteOffsetList() { return PartList(WriteOffset); }
    const std::vector<AtomicInt64>& WriteOffsetList() const { return WriteOffset; }
    // Each part's block start.
    PartList WriteFromList() { return PartList(WriteFrom); }
    const std::vector<AtomicInt64>& WriteFromList() const { return WriteFrom; }
    // Each part's block end when a takeover shortened it; BLOCK_END_BY_RULE where the
    // block ends by the 4 MiB rule. Same length as WriteFrom.
    PartList WriteToList() { return PartList(WriteTo); }
    const std::vector<AtomicInt64>& WriteToList() const { return WriteTo; }

    // Mirrors, digests and pieces (ids 300 to 308).
    TaskSources& Sources() { return m_sources; }
    const TaskSources& Sources() const { return m_sources; }

    // Why the latest attempt failed (the failure properties).
    void RecordFailure(const FailureCause& cause) { Failure.Record(cause); }
    FailureCause GetFailure() const { return Failure.Get(); }

private:
    // Numeric fields: single aligned values, read and written whole by any thread.
    std::atomic<int64_t> FileSize{0};
    std::atomic<int64_t> DownloadedBytes{0};
    std::atomic<int64_t> CompleteBytes{0};
    std::atomic<int64_t> CurrPosition{0};
    std::atomic<int64_t> MD5CheckedSize{0};
    std::atomic<bool> SupportPartial{false};
    // The server sent no length: FileSize stays 0 until the body has ended cleanly.
    std::atomic<bool> SizeUnknown{false};
    std::atomic<bool> HostRenames{false};
    std::atomic<uint32_t> Status{TASK_STATUS_UNKNOWN};
    std::atomic<uint32_t> PartCount;
    // Times the download discarded its progress and started over from zero.
    std::atomic<uint32_t> RestartCount{0};
    // How the running download's connections stand, set by its downloader (not saved).
    std::atomic<uint32_t> ConnectedParts{0};
    std::atomic<uint32_t> RetryAttempt{0};
    // Entries are written in place by the parts; the lists' lengths change only under
    // m_csFields and only while no part exists.
    std::vector<AtomicInt64> WriteOffset;
    std::vector<AtomicInt64> WriteFrom;
    // The last byte of each part's block when a takeover shortened it; BLOCK_END_BY_RULE
    // where the block ends by the 4 MiB rule. Same length as WriteFrom.
    std::vector<AtomicInt64> WriteTo;
    // Why the latest attempt failed (the failure properties).
    TaskFailureRecord Failure;
    TaskSources m_sources;

    bool CopyPropText(uint32_t nPropId, std::wstring* pText) const;
    bool FindCustom(const wchar_t* pszKey, std::wstring* pValue) const;

    // The text, time and custom fields, and the plan fields as one change (ChangePlan).
    // Taken last: nothing is taken or called under it. May be taken under a downloader's
    // m_csAssign.
    mutable Mutex m_csFields;
    std::wstring m_strDownloadUrl GUARDED_BY(m_csFields);
    std::wstring m_strFilePath GUARDED_BY(m_csFields);
    std::wstring m_strFileName GUARDED_BY(m_csFields);
    std::wstring m_strRequestedFileName GUARDED_BY(m_csFields);  // empty: the name is FileName
    std::wstring m_strMD5 GUARDED_BY(m_csFields);
    SYSTEMTIME m_stStartTime GUARDED_BY(m_csFields);
    SYSTEMTIME m_stLastStartTime GUARDED_BY(m_csFields);
    TaskDuration m_duration GUARDED_BY(m_csFields){0, 0, 0};
    std::map<std::wstring, std::wstring, Utf16Less> m_mapCustom GUARDED_BY(m_csFields);
    std::wstring m_strETag GUARDED_BY(m_csFields);
    std::wstring m_strHeaderOrigin GUARDED_BY(m_csFields);
    std::wstring m_strTempName GUARDED_BY(m_csFields);
    std::wstring m_strLastModified GUARDED_BY(m_csFields);
    std::wstring m_strHttpVersion GUARDED_BY(m_csFields);
};

// Creates a record and queries IID_ITAVRETaskInfo into *ppv.
HRESULT CreateTaskInfo(void** ppv, uint32_t dwTaskId, uint32_t dwPartCount);
