/*
 * Tests the download task record from both sides: the property interface that a host reads through
 * HRESULTs and buffers of its own, and the direct setters, lists and snapshot used by the engine.
 * NewRecord yields a record with one reference, and PropString and PropArray wrap the host's
 * sequence of asking for a size and then reading. The fixture replaces the clock with a time set
 * through SetNow, so stamps are repeatable, and it turns logging on so that DebugCapture can show
 * which calls leave a trace. The last test runs readers against a writer thread.
 */
#include "support/TestTime.h"
#include "CZQDownloader/CZQDownloadTaskInfo.h"

#include "Utils/ComPtr.h"
#include "Utils/Logger.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Record = ComPtr<CZQDownloadTaskInfo>;

Record NewRecord(uint32_t dwTaskId, uint32_t dwPartCount) {
    void* pv = nullptr;
    EXPECT_EQ(CreateTaskInfo(&pv, dwTaskId, dwPartCount), S_OK);
    // The void pointer goes back to the interface type first and only then down to the class, so
    // that the compiler can adjust the address if the interface is not at the start of the object.
    // Attach takes over the reference from CreateTaskInfo without adding one; an extra one would
    // keep the destructor from running on Reset.
    return Record::Attach(static_cast<CZQDownloadTaskInfo*>(static_cast<ITAVRETaskInfo*>(pv)));
}

SYSTEMTIME At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms = 0) {
    return MakeTime(y, mo, d, h, mi, s, ms);
}

// The two calls count differently: the length includes the terminating zero, while a successful
// read sets cch to the characters without it. For "setup.exe" that is 10, then 9, and the result
// is built from the 9. A failure comes back as a marker text, so the caller's comparison fails and
// shows which call went wrong.
std::wstring PropString(ITAVRETaskInfo* p, uint32_t nPropId) {
    uint32_t cch = 0;
    if (p->GetPropStringLength(nPropId, &cch) != S_OK) return L"<no length>";
    std::vector<wchar_t> buffer(cch);
    if (p->GetPropString(nPropId, buffer.data(), &cch) != S_OK) return L"<no text>";
    return std::wstring(buffer.data(), cch);
}

// The buffer is passed as bytes, but n counts 64-bit entries in both calls. The read writes back
// the number copied, and the vector is cut to that.
std::vector<int64_t> PropArray(ITAVRETaskInfo* p) {
    uint32_t n = 0;
    EXPECT_EQ(p->GetPropInt64ArrayCount(PROP_WRITE_OFFSET, &n), S_OK);
    std::vector<int64_t> vec(n);
    EXPECT_EQ(p->GetPropInt64Array(PROP_WRITE_OFFSET, reinterpret_cast<unsigned char*>(vec.data()), &n), S_OK);
    vec.resize(n);
    return vec;
}

class TaskInfoTest : public testing::Test {
protected:
    void SetUp() override {
        // Logging has to be on for the tests that look at trace lines; after ResetLoggerForTest a
        // dying record writes none.
        InitLogger(L".*");
        // A time consists of several fields, so the hook and SetNow share a lock to keep a reader
        // on another thread from getting half of an old time and half of a new one.
        services.clockHook = [this] {
            std::lock_guard<std::mutex> lock(m_clockMutex);
            return m_now;
        };
    }
    void TearDown() override { ResetLoggerForTest(); }

    void SetNow(const SYSTEMTIME& st) {
        std::lock_guard<std::mutex> lock(m_clockMutex);
        m_now = st;
    }

    TestServices services;
    DebugCapture capture;

private:
    std::mutex m_clockMutex;
    SYSTEMTIME m_now = Platform::FileTimeZero();
};

// ---- A new record ----

TEST_F(TaskInfoTest, NewRecordShowsItsDefaults) {
    Record rec = NewRecord(7, 10);
    // The start value differs from the expected results here and below, so a getter that returns
    // S_OK without writing is noticed.
    uint32_t dw = 99;
    EXPECT_EQ(rec->GetPropUInt32(PROP_TASK_ID, &dw), S_OK);
    EXPECT_EQ(dw, 7u);
    EXPECT_EQ(rec->GetPropUInt32(PROP_STATUS, &dw), S_OK);
    EXPECT_EQ(dw, 0u);
    EXPECT_EQ(PropArray(rec.Get()), std::vector<int64_t>(10, 0));
    // The part count given at creation sizes both lists, the write offsets above and this one.
    EXPECT_EQ(rec->WriteFromList().size(), 10u);
    EXPECT_EQ(rec->GetPartCount(), 10u);
    EXPECT_EQ(PropString(rec.Get(), PROP_START_TIME), L"1601/01/01 00:00:00");
    EXPECT_EQ(PropString(rec.Get(), PROP_DOWNLOAD_DURATION), L"00:00:00");
    EXPECT_EQ(rec->GetTimeText(TIME_LAST_START), L"1601/01/01 00:00:00");
    for (uint32_t id : {PROP_FILE_PATH, PROP_FILE_NAME, PROP_DOWNLOAD_URL}) EXPECT_EQ(PropString(rec.Get(), id), L"");
    for (uint32_t id : {PROP_DOWNLOADED_BYTES, PROP_MD5_CHECKED_SIZE, PROP_FILE_SIZE}) {
        int64_t v = -1;
        EXPECT_EQ(rec->GetPropInt64(id, &v), S_OK);
        EXPECT_EQ(v, 0);
    }
    BOOL b = 7;
    EXPECT_EQ(rec->GetPropBool(PROP_SUPPORT_PARTIAL, &b), S_OK);
    EXPECT_EQ(b, 0);
    const SYSTEMTIME st = rec->GetTime(TIME_START);
    EXPECT_EQ(st.wDayOfWeek, 1);
    EXPECT_EQ(st.wMilliseconds, 0);
}

TEST_F(TaskInfoTest, GettersReadTheLiveFields) {
    Record rec = NewRecord(3, 2);
    rec->SetFilePath(L"/downloads/d\u00fcr");
    rec->SetFileName(L"setup.exe");
    rec->SetDownloadUrl(L"http://127.0.0.1/setup.exe");
    rec->SetExpectedMD5(L"abc");
    rec->SetFileSize(10485760);
    rec->SetDownloadedBytes(1 << 20);
    // A negative size must come back as it was set, neither clamped nor turned into an unsigned
    // number.
    rec->SetMD5CheckedSize(-5);
    rec->SetSupportPartial(true);
    rec->SetStatus(TASK_STATUS_PAUSE);
    // 2^40 does not fit in 32 bits, so an offset cut short on its way through the byte buffer
    // would show.
    rec->WriteOffsetList()[1] = int64_t{1} << 40;
    rec->SetTime(TIME_START, At(2013, 5, 7, 14, 3, 9));
    rec->SetDuration(TaskDuration{123, 4, 5});

    EXPECT_EQ(PropString(rec.Get(), PROP_FILE_PATH), L"/downloads/d\u00fcr");
    EXPECT_EQ(PropString(rec.Get(), PROP_FILE_NAME), L"setup.exe");
    EXPECT_EQ(PropString(rec.Get(), PROP_DOWNLOAD_URL), L"http://127.0.0.1/setup.exe");
    EXPECT_EQ(PropString(rec.Get(), PROP_START_TIME), L"2013/05/07 14:03:09");
    // Minutes and seconds are padded to two digits, while the hours take as many digits as they
    // need.
    EXPECT_EQ(PropString(rec.Get(), PROP_DOWNLOAD_DURATION), L"123:04:05");
    EXPECT_EQ(rec->GetExpectedMD5(), L"abc");
    int64_t v = 0;
    rec->GetPropInt64(PROP_FILE_SIZE, &v);
    EXPECT_EQ(v, 10485760);
    rec->GetPropInt64(PROP_DOWNLOADED_BYTES, &v);
    EXPECT_EQ(v, 1 << 20);
    rec->GetPropInt64(PROP_MD5_CHECKED_SIZE, &v);
    EXPECT_EQ(v, -5);
    BOOL b = 0;
    rec->GetPropBool(PROP_SUPPORT_PARTIAL, &b);
    EXPECT_EQ(b, 1);
    uint32_t dw = 0;
    rec->GetPropUInt32(PROP_STATUS, &dw);
    // The interface hands out the plain number, so the value behind TASK_STATUS_PAUSE is part of
    // what hosts rely on.
    EXPECT_EQ(dw, 3u);
    EXPECT_EQ(PropArray(rec.Get()), (std::vector<int64_t>{0, int64_t{1} << 40}));
    EXPECT_EQ(rec->GetWriteOffset(), (std::vector<int64_t>{0, int64_t{1} << 40}));
}

// ---- Property ids and types ----

TEST_F(TaskInfoTest, PropertyTypes) {
    Record rec = NewRecord(0, 1);
    // The position in the table is the property id. Ids 0 and 1 report different types, 1 and 6,
    // although GetPropUInt32 serves both, so a type code alone does not map one to one onto a
    // getter.
    const uint32_t expected[] = {1, 6, 4, 4, 4, 7, 7, 7, 7, 7, 0, 5};
    for (uint32_t id = 0; id < 12; ++id) {
        SCOPED_TRACE(id);
        uint32_t t = 99;
        EXPECT_EQ(rec->GetPropType(id, &t), S_OK);
        EXPECT_EQ(t, expected[id]);
    }
    // 12 is the first id past the table. An unknown id is an error and leaves the output as it
    // was.
    for (uint32_t id : {12u, 99u, 103u, 0xFFFFFFFFu}) {
        uint32_t t = 99;
        EXPECT_EQ(rec->GetPropType(id, &t), E_INVALIDARG);
        EXPECT_EQ(t, 99u);
    }
}

// Puts every id to every getter. Only the getter that owns the id may return S_OK, and a refusal
// must leave the caller's variables and buffers untouched, which the 77 and '#' fill values
// reveal. Ids 12 and 13 are in no set, so all getters have to refuse them.
TEST_F(TaskInfoTest, EachGetterServesOnlyItsOwnIds) {
    Record rec = NewRecord(5, 3);
    rec->SetFileName(L"name");
    const std::set<uint32_t> boolIds{10}, uintIds{0, 1}, int64Ids{2, 3, 4}, stringIds{5, 6, 7, 8, 9}, arrayIds{11};
    for (uint32_t id = 0; id <= 13; ++id) {
        SCOPED_TRACE(id);
        BOOL b = 77;
        EXPECT_EQ(rec->GetPropBool(id, &b) == S_OK, boolIds.count(id) == 1);
        if (!boolIds.count(id)) {
            EXPECT_EQ(b, 77);
        }
        uint32_t dw = 77;
        EXPECT_EQ(rec->GetPropUInt32(id, &dw) == S_OK, uintIds.count(id) == 1);
        if (!uintIds.count(id)) {
            EXPECT_EQ(dw, 77u);
        }
        int64_t i64 = 77;
        EXPECT_EQ(rec->GetPropInt64(id, &i64) == S_OK, int64Ids.count(id) == 1);
        if (!int64Ids.count(id)) {
            EXPECT_EQ(i64, 77);
        }
        wchar_t sz[64] = {L'#', 0};
        // Sizes are reset in each round because a successful read overwrites them with the length
        // of the text. 64 characters are ample for the values here, so a refusal can only come
        // from the id.
        uint32_t cch = 64;
        EXPECT_EQ(rec->GetPropString(id, sz, &cch) == S_OK, stringIds.count(id) == 1);
        uint32_t len = 77;
        EXPECT_EQ(rec->GetPropStringLength(id, &len) == S_OK, stringIds.count(id) == 1);
        if (!stringIds.count(id)) {
            EXPECT_EQ(sz[0], L'#');
            EXPECT_EQ(cch, 64u);
            EXPECT_EQ(len, 77u);
        }
        int64_t arr[8] = {77};
        uint32_t n = 8;
        EXPECT_EQ(rec->GetPropInt64Array(id, reinterpret_cast<unsigned char*>(arr), &n) == S_OK, arrayIds.count(id) == 1);
        uint32_t count = 77;
        EXPECT_EQ(rec->GetPropInt64ArrayCount(id, &count) == S_OK, arrayIds.count(id) == 1);
        if (!arrayIds.count(id)) {
            EXPECT_EQ(arr[0], 77);
            EXPECT_EQ(n, 8u);
            EXPECT_EQ(count, 77u);
        }
        // The reserved slots answer nothing, whatever they are given.
        EXPECT_EQ(rec->Reserved1(id, &dw), E_INVALIDARG);
        EXPECT_EQ(rec->Reserved2(id, nullptr), E_INVALIDARG);
    }
    // The id is judged before the pointer: a wrong id with a null pointer gives E_INVALIDARG,
    // while NullPointersAreRefused gets E_POINTER for ids that fit.
    EXPECT_EQ(rec->GetPropBool(PROP_STATUS, nullptr), E_INVALIDARG);
}

// ---- Size rules ----

TEST_F(TaskInfoTest, StringBufferMustHoldTextAndZero) {
    Record rec = NewRecord(1, 1);
    rec->SetFileName(L"twelve_chars");
    uint32_t len = 0;
    ASSERT_EQ(rec->GetPropStringLength(PROP_FILE_NAME, &len), S_OK);
    EXPECT_EQ(len, 13u);

    wchar_t sz[16];
    std::fill(std::begin(sz), std::end(sz), L'#');
    // The text has 12 characters and needs 13 with its zero, so 12 is one too few. The refusal
    // neither truncates the text nor reports the size needed; a host gets that from
    // GetPropStringLength.
    uint32_t cch = 12;
    EXPECT_EQ(rec->GetPropString(PROP_FILE_NAME, sz, &cch), E_INVALIDARG);
    EXPECT_EQ(cch, 12u);
    EXPECT_EQ(sz[0], L'#');

    cch = 13;
    EXPECT_EQ(rec->GetPropString(PROP_FILE_NAME, sz, &cch), S_OK);
    // On success the count drops to 12. A host that reads again has to restore the buffer size
    // first, or the same text would be refused.
    EXPECT_EQ(cch, 12u);
    EXPECT_EQ(std::wstring(sz), L"twelve_chars");
    EXPECT_EQ(sz[13], L'#');  // nothing past the zero

    // An empty text needs one character.
    rec->SetFileName(L"");
    cch = 0;
    EXPECT_EQ(rec->GetPropString(PROP_FILE_NAME, sz, &cch), E_INVALIDARG);
    cch = 1;
    EXPECT_EQ(rec->GetPropString(PROP_FILE_NAME, sz, &cch), S_OK);
    EXPECT_EQ(cch, 0u);
    EXPECT_EQ(sz[0], L'\0');
}

TEST_F(TaskInfoTest, ArrayBufferMustHoldEveryEntry) {
    Record rec = NewRecord(1, 10);
    for (int i = 0; i < 10; ++i) rec->WriteOffsetList()[static_cast<size_t>(i)] = (i + 1) * 1000;
    int64_t buffer[20];
    std::fill(std::begin(buffer), std::end(buffer), -7);

    // Nine places for ten entries: nothing is copied, not even the first nine, and n does not
    // change to the number needed.
    uint32_t n = 9;
    EXPECT_EQ(rec->GetPropInt64Array(PROP_WRITE_OFFSET, reinterpret_cast<unsigned char*>(buffer), &n), E_INVALIDARG);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(buffer[0], -7);

    n = 20;
    EXPECT_EQ(rec->GetPropInt64Array(PROP_WRITE_OFFSET, reinterpret_cast<unsigned char*>(buffer), &n), S_OK);
    // With room to spare, n comes back as the number of entries, and the places behind them keep
    // their old content.
    EXPECT_EQ(n, 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], (i + 1) * 1000);
    EXPECT_EQ(buffer[10], -7);

    Record empty = NewRecord(2, 0);
    n = 0;
    // An empty array fits a buffer of zero entries, unlike an empty text, which still needs a
    // place for its zero.
    EXPECT_EQ(empty->GetPropInt64Array(PROP_WRITE_OFFSET, reinterpret_cast<unsigned char*>(buffer), &n), S_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(TaskInfoTest, NullPointersAreRefused) {
    Record rec = NewRecord(1, 1);
    wchar_t sz[8];
    uint32_t n = 8;
    EXPECT_EQ(rec->GetPropBool(PROP_SUPPORT_PARTIAL, nullptr), E_POINTER);
    EXPECT_EQ(rec->GetPropUInt32(PROP_TASK_ID, nullptr), E_POINTER);
    EXPECT_EQ(rec->GetPropInt64(PROP_FILE_SIZE, nullptr), E_POINTER);
    EXPECT_EQ(rec->GetPropInt64Array(PROP_WRITE_OFFSET, nullptr, &n), E_POINTER);
    // The text buffer serves only as a non-null address here; with no count given, nothing may be
    // written to it.
    EXPECT_EQ(rec->GetPropInt64Array(PROP_WRITE_OFFSET, reinterpret_cast<unsigned char*>(sz), nullptr), E_POINTER);
    EXPECT_EQ(rec->GetPropInt64ArrayCount(PROP_WRITE_OFFSET, nullptr), E_POINTER);
    EXPECT_EQ(rec->GetPropString(PROP_FILE_NAME, nullptr, &n), E_POINTER);
    EXPECT_EQ(rec->GetPropString(PROP_FILE_NAME, sz, nullptr), E_POINTER);
    EXPECT_EQ(rec->GetPropStringLength(PROP_FILE_NAME, nullptr), E_POINTER);
    EXPECT_EQ(rec->GetPropType(0, nullptr), E_POINTER);
    EXPECT_EQ(rec->SetCustomValue(nullptr, L"v"), E_POINTER);
    EXPECT_EQ(rec->SetCustomValue(L"k", nullptr), E_POINTER);
    EXPECT_EQ(rec->GetCustomValue(nullptr, sz, &n), E_POINTER);
    EXPECT_EQ(rec->GetCustomValue(L"k", nullptr, &n), E_POINTER);
    EXPECT_EQ(rec->GetCustomValue(L"k", sz, nullptr), E_POINTER);
    EXPECT_EQ(rec->GetCustomValueLength(nullptr, &n), E_POINTER);
    EXPECT_EQ(rec->GetCustomValueLength(L"k", nullptr), E_POINTER);
    // The refused SetCustomValue calls above must not have left an entry behind.
    EXPECT_TRUE(rec->GetCustom().empty());
}

// ---- The host's key-value data ----

TEST_F(TaskInfoTest, CustomValuesAreReplacedAndCaseSensitive) {
    Record rec = NewRecord(1, 1);
    EXPECT_EQ(rec->SetCustomValue(L"k", L"a"), S_OK);
    EXPECT_EQ(rec->SetCustomValue(L"k", L"bb"), S_OK);
    uint32_t len = 0;
    EXPECT_EQ(rec->GetCustomValueLength(L"k", &len), S_OK);
    // The second value has replaced the first: "bb" plus its zero makes 3.
    EXPECT_EQ(len, 3u);
    wchar_t sz[8] = {};
    uint32_t cch = 2;
    EXPECT_EQ(rec->GetCustomValue(L"k", sz, &cch), E_INVALIDARG);
    EXPECT_EQ(cch, 2u);
    cch = 3;
    EXPECT_EQ(rec->GetCustomValue(L"k", sz, &cch), S_OK);
    EXPECT_EQ(cch, 2u);
    EXPECT_EQ(std::wstring(sz), L"bb");

    len = 77;
    cch = 8;
    // A missing key gives E_FAIL and a buffer that is too small gives E_INVALIDARG, so a host can
    // tell the two apart. "K" is missing because keys differ by case.
    EXPECT_EQ(rec->GetCustomValue(L"K", sz, &cch), E_FAIL);
    EXPECT_EQ(rec->GetCustomValueLength(L"K", &len), E_FAIL);
    EXPECT_EQ(len, 77u);

    EXPECT_EQ(rec->SetCustomValue(L"", L""), S_OK);  // an empty key and value are data too
    EXPECT_EQ(rec->GetCustomValueLength(L"", &len), S_OK);
    EXPECT_EQ(len, 1u);
}

// The order matters where wchar_t has 32 bits. Compared as whole characters, U+1F600 would come
// after U+FF5E; compared by UTF-16 units, its first unit D83D is below FF5E and it comes first. A
// map with the default wstring order would fail here.
TEST_F(TaskInfoTest, CustomKeysAreOrderedByUtf16Units) {
    Record rec = NewRecord(1, 1);
    const std::wstring astral(L"\U0001F600");  // D83D DE00
    const std::wstring bmpHigh(1, static_cast<wchar_t>(0xFF5E));
    for (const std::wstring& k : {bmpHigh, astral, std::wstring(L"ab"), std::wstring(L"a"), std::wstring(L"B")}) {
        rec->SetCustomValue(k.c_str(), L"v");
    }
    std::vector<std::wstring> keys;
    for (const auto& pair : rec->GetCustom()) keys.push_back(pair.first);
    // Uppercase sorts before lowercase because B is 0x42 and a is 0x61, and "a" precedes the
    // longer "ab".
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"B", L"a", L"ab", astral, bmpHigh}));

    // Unlike SetCustomValue, this keeps a value that is already there: "a" stays "v", and only
    // "new" is added.
    rec->InsertCustomIfAbsent(L"a", L"other");
    rec->InsertCustomIfAbsent(L"new", L"n");
    EXPECT_EQ(rec->GetCustom().at(L"a"), L"v");
    EXPECT_EQ(rec->GetCustom().at(L"new"), L"n");
}

// ---- Time stamps ----

TEST_F(TaskInfoTest, StampsStartAndLastStart) {
    Record rec = NewRecord(1, 1);
    SetNow(At(2013, 5, 7, 14, 3, 9, 250));
    rec->StampTime(TIME_START);
    SetNow(At(2014, 1, 2, 3, 4, 5));
    rec->StampTime(TIME_LAST_START);
    EXPECT_EQ(PropString(rec.Get(), PROP_START_TIME), L"2013/05/07 14:03:09");
    // The text stops at seconds, but the milliseconds stay in the record, where the duration
    // arithmetic needs them.
    EXPECT_EQ(rec->GetTime(TIME_START).wMilliseconds, 250);
    EXPECT_EQ(rec->GetTimeText(TIME_LAST_START), L"2014/01/02 03:04:05");
    // An unknown selector gives an empty text rather than an error.
    EXPECT_EQ(rec->GetTimeText(7), L"");
    rec->StampTime(7);  // no such selector: nothing changes
    EXPECT_EQ(rec->GetTimeText(TIME_START), L"2013/05/07 14:03:09");
    // Stamping the two start times must not add anything to the duration.
    EXPECT_EQ(rec->GetTimeText(TIME_DURATION), L"00:00:00");
}

// The fraction is dropped only after the subtraction. In the first case 23:59:59.500 to
// 01:02:05.400 is 3,725.9 s, so 3,725 are added; dropping the milliseconds beforehand would give
// 3,726. A clock that was set back adds nothing instead of shortening the total. February 28 to
// March 1, 2012 crosses a leap day, so 48 hours join the one already there.
TEST_F(TaskInfoTest, StampDurationAddsWholeSecondsSinceLastStart) {
    struct Case {
        const char* name;
        SYSTEMTIME last, now;
        TaskDuration before;
        const wchar_t* after;
    } cases[] = {
        // 3,725.9 s (across midnight) on 0:59:50: 1:02:05 added.
        {"late evening to early morning", At(2013, 5, 7, 23, 59, 59, 500), At(2013, 5, 8, 1, 2, 5, 400), {0, 59, 50}, L"02:01:55"},
        {"carry into hours", At(2013, 5, 7, 10, 0, 0), At(2013, 5, 7, 10, 0, 1), {0, 59, 59}, L"01:00:00"},
        {"under a second", At(2013, 5, 7, 10, 0, 0, 1), At(2013, 5, 7, 10, 0, 0, 999), {0, 0, 5}, L"00:00:05"},
        {"days become hours", At(2012, 2, 28, 0, 0, 0), At(2012, 3, 1, 0, 0, 0), {1, 0, 0}, L"49:00:00"},
        {"clock set back", At(2013, 5, 7, 10, 0, 0), At(2013, 5, 7, 9, 0, 0), {0, 0, 42}, L"00:00:42"},
        {"hours unbounded", At(2013, 1, 1, 0, 0, 0), At(2013, 1, 1, 0, 0, 30), {9999, 59, 40}, L"10000:00:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record rec = NewRecord(1, 1);
        // The last start is set directly and only the current time comes from the clock, which
        // lets each case choose both ends of the interval.
        rec->SetTime(TIME_LAST_START, c.last);
        rec->SetDuration(c.before);
        SetNow(c.now);
        rec->StampTime(TIME_DURATION);
        EXPECT_EQ(PropString(rec.Get(), PROP_DOWNLOAD_DURATION), c.after);
        EXPECT_EQ(rec->GetTimeText(TIME_LAST_START), FormatDateTime(c.last));  // the last start stays
    }
}

// ---- Interface queries and lifetime ----

TEST_F(TaskInfoTest, QueryInterfaceAnswersTaskInfoAndUnknownOnly) {
    Record rec = NewRecord(1, 1);
    ITAVRETaskInfo* pInfo = rec.Get();
    void* pvInfo = nullptr;
    void* pvUnknown = nullptr;
    ASSERT_EQ(pInfo->QueryInterface(IID_ITAVRETaskInfo, &pvInfo), S_OK);
    ASSERT_EQ(pInfo->QueryInterface(IID_IUnknown, &pvUnknown), S_OK);
    // COM requires the same IUnknown pointer for each query on an object, since hosts compare it
    // to tell objects apart. Here the interface pointer is that very address.
    EXPECT_EQ(pvInfo, pvUnknown);
    EXPECT_EQ(pvInfo, static_cast<void*>(pInfo));
    EXPECT_EQ(pInfo->AddRef(), 4u);  // ours, two queries, this one
    EXPECT_EQ(pInfo->Release(), 3u);
    // Each successful query took a reference, and both are given back here; otherwise the record
    // would outlive rec.
    static_cast<ITAVRETaskInfo*>(pvInfo)->Release();
    static_cast<ITAVRETaskInfo*>(pvUnknown)->Release();
    EXPECT_TRUE(capture.Lines().empty());

    // Starting from a non-null value makes the check below meaningful: a failed query must clear
    // the output pointer.
    void* pv = &pv;
    EXPECT_EQ(pInfo->QueryInterface(IID_ITAVREngine, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    const std::vector<std::wstring> lines = capture.Lines();
    // Only the failed query is traced; the two successful ones left no line.
    ASSERT_EQ(lines.size(), 1u);
    const std::wstring prefix =
        L"[TAVRE][CZQDownloadTaskInfo][CZQDownloadTaskInfo::NonDelegatingQueryInterface]:FAILED: 0x80004002 @ "
        L"CZQDownloader\\CZQDownloadTaskInfo:";
    EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << std::string(lines[0].begin(), lines[0].end());
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), L" hr\n");
    // What remains between the prefix and the four characters of " hr" and newline is the source
    // line number. The test asks only for digits and a value above zero, so moving code in the
    // traced source does not break it.
    const std::wstring lineNumber = lines[0].substr(prefix.size(), lines[0].size() - 4 - prefix.size());
    EXPECT_GT(WtoI64(lineNumber), 0);
    EXPECT_EQ(lineNumber.find_first_not_of(L"0123456789"), std::wstring::npos);
}

TEST_F(TaskInfoTest, QueryWithoutOutPointer) {
    Record rec = NewRecord(1, 1);
    EXPECT_EQ(rec->QueryInterface(IID_ITAVRETaskInfo, nullptr), E_POINTER);
    EXPECT_EQ(rec->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_TRUE(capture.Lines().empty());  // a known id with no out-pointer is not traced
    // An unsupported id with a null pointer still reports E_POINTER, not E_NOINTERFACE, but unlike
    // the known ids above it leaves a trace.
    EXPECT_EQ(rec->QueryInterface(IID_ITAVREngine, nullptr), E_POINTER);
    EXPECT_EQ(capture.Count(L"FAILED: 0x80004003 @ CZQDownloader\\CZQDownloadTaskInfo:"), 1u);
    // The count is visible only through AddRef and Release: a result of 2 means that it was 1
    // before, and the Release below restores it.
    EXPECT_EQ(rec->AddRef(), 2u);  // no query took a reference
    rec->Release();
}

TEST_F(TaskInfoTest, LastReleaseWritesTheDestructorLine) {
    Record rec = NewRecord(1, 1);
    rec->AddRef();
    EXPECT_EQ(rec->Release(), 1u);
    EXPECT_TRUE(capture.Lines().empty());
    // This drops the only reference left, so the destructor runs now and its line is there for the
    // next check.
    rec.Reset();
    EXPECT_EQ(capture.Lines(),
              std::vector<std::wstring>{
                  L"[TAVRE][CZQDownloadTaskInfo][CZQDownloadTaskInfo::~CZQDownloadTaskInfo]:~CZQDownloadTaskInfo\n"});

    // With the logger reset, destroying another record must write nothing. The capture is cleared
    // first because it still holds the line from above.
    ResetLoggerForTest();
    capture.Clear();
    NewRecord(2, 1).Reset();
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(TaskInfoTest, CreateWithoutOutPointerDestroysTheRecord) {
    // With no pointer to hand the record back through, nobody could release it later. The call has
    // to destroy it before returning, and the one destructor line proves that it did.
    EXPECT_EQ(CreateTaskInfo(nullptr, 1, 1), E_POINTER);
    EXPECT_EQ(capture.Count(L"]:~CZQDownloadTaskInfo\n"), 1u);
}

// ---- Engine-side copies ----

TEST_F(TaskInfoTest, SetPartListsReplacesBothListsButNotThePartCount) {
    Record rec = NewRecord(1, 10);
    // The lists may differ in length from each other and from the part count, here 3, 2 and 10.
    // The array property follows the offset list and not the part count, so a host has to ask for
    // the array's own count.
    rec->SetPartLists({1, 2, 3}, {4194304, 0});
    EXPECT_EQ(rec->GetWriteOffset(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<int64_t>(rec->WriteFromList().begin(), rec->WriteFromList().end()),
              (std::vector<int64_t>{4194304, 0}));
    EXPECT_EQ(rec->GetPartCount(), 10u);
    EXPECT_EQ(PropArray(rec.Get()), (std::vector<int64_t>{1, 2, 3}));
}

// Nearly all numbers and texts set here differ from one another, so a copy that mixes up two
// fields shows up. A new field of the record needs a setter call here and a check below.
TEST_F(TaskInfoTest, SnapshotCopiesEveryField) {
    Record rec = NewRecord(9, 2);
    rec->SetDownloadUrl(L"u");
    rec->SetFilePath(L"p");
    rec->SetFileName(L"n");
    rec->SetExpectedMD5(L"m");
    rec->SetFileSize(1);
    rec->SetDownloadedBytes(2);
    rec->SetCompleteBytes(3);
    rec->SetCurrPosition(4);
    rec->SetMD5CheckedSize(5);
    rec->SetSupportPartial(true);
    rec->SetStatus(4);
    rec->SetPartCount(2);
    // The two lists get their value at different positions, so exchanging them in the snapshot
    // would be noticed.
    rec->WriteOffsetList()[0] = 6;
    rec->WriteFromList()[1] = 7;
    rec->SetTime(TIME_START, At(2001, 2, 3, 4, 5, 6));
    rec->SetTime(TIME_LAST_START, At(2002, 2, 3, 4, 5, 6));
    rec->SetDuration(TaskDuration{8, 9, 10});
    rec->SetCustomValue(L"k", L"v");

    const CZQDownloadTaskInfo::Snapshot s = rec->TakeSnapshot();
    EXPECT_EQ(s.TaskId, 9u);
    // One comparison covers four texts: a missing or exchanged one changes "upnm".
    EXPECT_EQ(s.DownloadUrl + s.FilePath + s.FileName + s.MD5, L"upnm");
    EXPECT_EQ(std::vector<int64_t>({s.FileSize, s.DownloadedBytes, s.CompleteBytes, s.CurrPosition, s.MD5CheckedSize}),
              (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(s.SupportPartial);
    EXPECT_EQ(s.Status, 4u);
    EXPECT_EQ(s.PartCount, 2u);
    EXPECT_EQ(s.WriteOffset, (std::vector<int64_t>{6, 0}));
    EXPECT_EQ(s.WriteFrom, (std::vector<int64_t>{0, 7}));
    EXPECT_EQ(FormatDateTime(s.StartTime), L"2001/02/03 04:05:06");
    EXPECT_EQ(FormatDateTime(s.LastStartTime), L"2002/02/03 04:05:06");
    EXPECT_EQ(FormatDuration(s.DownloadDuration), L"08:09:10");
    EXPECT_EQ(s.Custom.size(), 1u);
    EXPECT_EQ(s.Custom.at(L"k"), L"v");
}

// Host readers run while the engine changes the record; every read sees whole values.
TEST_F(TaskInfoTest, ReadersAndWritersRunTogether) {
    Record rec = NewRecord(1, 4);
    std::atomic<bool> bStop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            // The names differ in length as well as in content, so a length taken from one and
            // characters from the other would match neither.
            rec->SetFileName(i % 2 ? L"odd-name" : L"even");
            rec->SetCustomValue(L"k", i % 2 ? L"1111" : L"22");
            // 1 + i % 5 keeps the list between 1 and 5 entries, and replacing it changes its size
            // nearly every round, while readers may be copying it.
            rec->SetPartLists(std::vector<int64_t>(static_cast<size_t>(1 + i % 5), i), std::vector<int64_t>(static_cast<size_t>(1 + i % 5), 0));
            rec->AddDownloadedBytes(1);
            SetNow(At(2013, 5, 7, 10, 0, static_cast<uint16_t>(i % 60)));
            rec->StampTime(static_cast<uint32_t>(i % 3));
        }
        // Set after the last round, so the readers stay in their loop until the writer has
        // finished.
        bStop = true;
    });
    std::vector<std::thread> readers;
    // The readers only add up bad results, and a single assertion after the joins judges the sum.
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!bStop.load()) {
                // The length may change between two calls, so one large buffer is used.
                wchar_t szName[32];
                // The size is set anew in each pass: after "even" it would be 4, too small for any
                // later read of that name or a longer one.
                uint32_t cchName = 32;
                if (rec->GetPropString(PROP_FILE_NAME, szName, &cchName) != S_OK) ++bad;
                const std::wstring name(szName, cchName);
                // The empty name is valid too, since a reader may get there before the writer's
                // first round.
                if (name != L"odd-name" && name != L"even" && name != L"") ++bad;
                wchar_t sz[8];
                uint32_t cch = 8;
                HRESULT hr = rec->GetCustomValue(L"k", sz, &cch);
                // A failed read is not counted as bad, because the key does not exist until the
                // writer first sets it.
                if (hr == S_OK && std::wstring(sz) != L"1111" && std::wstring(sz) != L"22") ++bad;
                int64_t buffer[8];
                uint32_t n = 8;
                // Before the first replacement the list has the 4 entries from creation, and later
                // 1 to 5, so a buffer of 8 is large enough and a count outside 1 to 5 means a torn
                // read.
                if (rec->GetPropInt64Array(PROP_WRITE_OFFSET, reinterpret_cast<unsigned char*>(buffer), &n) != S_OK ||
                    n == 0 || n > 5) {
                    ++bad;
                }
                (void)rec->TakeSnapshot();
                (void)rec->GetTimeText(TIME_DURATION);
            }
        });
    }
    writer.join();
    // The readers use rec and the counters by reference, so all of them must have ended before the
    // sum is read and the locals go away.
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
