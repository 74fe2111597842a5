/*
 * Checks the JSON form of a download record in both directions. For writing, a record is filled
 * through its setters, WriteTaskObject turns it into a Json::Value and WriteCompactJson into text,
 * which is compared with exact expectations. For reading, ReadText parses a text and hands it to
 * ReadTaskObject with a fresh record, whose getters are then checked. The reading tests mostly
 * feed damaged or odd input: the reader must not throw, must fall back to defaults, and must drop
 * positions from which a download could not be resumed.
 */
#include "support/TestTime.h"
#include "CZQDownloader/TaskObjectJson.h"

#include "Utils/ComPtr.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using Record = ComPtr<CZQDownloadTaskInfo>;

// CreateTaskInfo hands back the interface pointer as void*, so the cast must pass through
// ITAVRETaskInfo* before it goes down to the class. A direct cast from void* would skip any
// pointer adjustment between the two.
Record NewRecord(uint32_t dwTaskId, uint32_t dwPartCount) {
    void* pv = nullptr;
    EXPECT_EQ(CreateTaskInfo(&pv, dwTaskId, dwPartCount), S_OK);
    return Record::Attach(static_cast<CZQDownloadTaskInfo*>(static_cast<ITAVRETaskInfo*>(pv)));
}

// Checks with EXPECT because the ASSERT macros of GoogleTest return without a value and cannot be
// used in a function that returns one.
Json::Value Parse(const std::string& strText) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(strText, value)) << strText;
    return value;
}

// Reads a task object text into a new record made as the manager makes it.
Record ReadText(const std::string& strText, uint32_t dwPartCount = 10) {
    // The id 42 and the default of ten parts differ from what the texts below hold, so a test can
    // tell values that were read from those the record was made with.
    Record rec = NewRecord(42, dwPartCount);
    EXPECT_NO_THROW(ReadTaskObject(Parse(strText), *rec));
    return rec;
}

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Copies a list of the record into a plain vector, so that it can be compared with an expected one
// and printed on failure.
template <class List>
std::vector<int64_t> Values(const List& list) {
    return std::vector<int64_t>(list.begin(), list.end());
}

SYSTEMTIME At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms = 0) {
    return MakeTime(y, mo, d, h, mi, s, ms);
}

// A paused three-part download of a 10 MiB file.
Record ExampleRecord() {
    Record rec = NewRecord(3, 3);
    rec->SetDownloadUrl(L"http://127.0.0.1:8080/setup.exe");
    rec->SetFilePath(L"C:\\Downloads");
    rec->SetFileName(L"setup.exe");
    rec->SetFileSize(10485760);
    rec->SetCurrPosition(10485759);
    rec->SetSupportPartial(true);
    rec->SetStatus(TASK_STATUS_PAUSE);
    // Offsets come first, then starts. Each offset counts from the start of its own part: part 0
    // has 1 MiB, part 1 starts at 4 MiB and has 512 KiB, and part 2 starts at 8 MiB with nothing
    // yet.
    rec->SetPartLists({1048576, 524288, 0}, {0, 4194304, 8388608});
    rec->SetTime(TIME_START, At(2013, 5, 7, 14, 3, 9));
    rec->SetDuration(TaskDuration{0, 0, 42});
    rec->SetCustomValue(L"category", L"video");
    return rec;
}

// ---- Writing ----

TEST(TaskObjectWrite, ExampleTextIsCompactAndOrderedByName) {
    Record rec = ExampleRecord();
    Json::Value value;
    WriteTaskObject(value, *rec);
    // The exact text fixes the stored format: 64-bit numbers are strings, SupportPartial is a real
    // boolean, each custom pair is an object of its own inside an array, and a newline ends the
    // text.
    const std::string expected =
        "{\"CompleteBytes\":\"0\",\"CurrPosition\":\"10485759\",\"Custom\":[{\"category\":\"video\"}],"
        "\"DownloadDuration\":\"00:00:42\",\"DownloadUrl\":\"http://127.0.0.1:8080/setup.exe\","
        "\"FileName\":\"setup.exe\",\"FilePath\":\"C:\\\\Downloads\",\"FileSize\":\"10485760\",\"MD5\":\"\","
        "\"MD5CheckedSize\":\"0\",\"SchemaVer\":\"1.0.0.1\",\"StartTime\":\"2013/05/07 14:03:09\","
        "\"Status\":\"Pause\",\"SupportPartial\":true,\"WriteFrom\":[\"0\",\"4194304\",\"8388608\"],"
        "\"WriteOffset\":[\"1048576\",\"524288\",\"0\"]}\n";
    EXPECT_EQ(WriteCompactJson(value), expected);
    EXPECT_EQ(Json::FastWriter().write(value), expected);  // the same text for ASCII content
}

TEST(TaskObjectWrite, NewRecordWithoutPartsWritesNullsAndDefaults) {
    Record rec = NewRecord(1, 0);
    Json::Value value;
    WriteTaskObject(value, *rec);
    ASSERT_TRUE(value.isObject());
    // The count must come before the look-ups below: operator[] on a non-const Json::Value adds a
    // null member for a missing name, so afterwards a member that was left out would look the same
    // as one written as null.
    EXPECT_EQ(value.size(), 16u);
    EXPECT_TRUE(value["WriteOffset"].isNull());
    EXPECT_TRUE(value["WriteFrom"].isNull());
    EXPECT_TRUE(value["Custom"].isNull());
    EXPECT_TRUE(value.isMember("Custom"));
    EXPECT_EQ(value["Status"], "Unknown");
    EXPECT_EQ(value["StartTime"], "1601/01/01 00:00:00");
    EXPECT_EQ(value["DownloadDuration"], "00:00:00");
    EXPECT_EQ(value["SchemaVer"], "1.0.0.1");
    EXPECT_TRUE(value["SupportPartial"].isBool());
    for (const char* key : {"CompleteBytes", "CurrPosition", "FileSize", "MD5CheckedSize"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(value[key], "0");  // numbers are written as strings
    }
}

TEST(TaskObjectWrite, StatusTextsAndNumbers) {
    const char* texts[] = {"Unknown", "Waiting", "Downloading", "Pause", "Complete", "Error", "Unknown"};
    // Runs one past the last named status, 5 for "Error", so that a number without a text is seen
    // to be written as "Unknown".
    for (uint32_t s = 0; s <= 6; ++s) {
        Record rec = NewRecord(1, 1);
        rec->SetStatus(s);
        Json::Value value;
        WriteTaskObject(value, *rec);
        EXPECT_EQ(value["Status"], texts[s]) << s;
    }
    Record rec = NewRecord(1, 2);
    // The writer checks no ranges: the extremes of int64_t and a negative offset come out digit
    // for digit. Refusing such values is left to the reader. As JSON numbers the extremes could
    // lose digits in a parser that uses doubles.
    rec->SetFileSize(std::numeric_limits<int64_t>::min());
    rec->SetCompleteBytes(std::numeric_limits<int64_t>::max());
    rec->SetPartLists({-1, 0}, {7, 0});
    Json::Value value;
    WriteTaskObject(value, *rec);
    EXPECT_EQ(value["FileSize"], "-9223372036854775808");
    EXPECT_EQ(value["CompleteBytes"], "9223372036854775807");
    EXPECT_EQ(WriteCompactJson(value["WriteOffset"]), "[\"-1\",\"0\"]\n");
}

TEST(TaskObjectWrite, TextsAreUtf8KeptRawAndControlsEscaped) {
    Record rec = NewRecord(1, 1);
    rec->SetFileName(L"Gr\u00fc\u00dfe \"q\" \\ \x01\t.bin");
    rec->SetCustomValue(L"cl\u00e9", L"\U0001F600");
    Json::Value value;
    WriteTaskObject(value, *rec);
    const std::string text = WriteCompactJson(value);
    // The literal is split before the "e" because that letter is a hex digit and would otherwise
    // be taken into the \x9F escape.
    EXPECT_NE(text.find("\"FileName\":\"Gr\xC3\xBC\xC3\x9F" "e \\\"q\\\" \\\\ \\u0001\\t.bin\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("[{\"cl\xC3\xA9\":\"\xF0\x9F\x98\x80\"}]"), std::string::npos) << text;
    // Either form reads back to the same record.
    for (const std::string& form : {text, Json::FastWriter().write(value)}) {
        Record back = ReadText(form);
        EXPECT_EQ(back->GetFileName(), rec->GetFileName());
        EXPECT_EQ(back->GetCustom(), rec->GetCustom());
    }
}

// The snapshot keeps one object consistent while the engine changes the record.
TEST(TaskObjectWrite, ObjectComesFromOneSnapshot) {
    Record rec = NewRecord(1, 1);
    std::atomic<bool> bStop{false};
    std::thread writer([&] {
        // Round i stores the number i in each entry of both lists, with 1 + i % 7 entries: for i =
        // 9 that is three nines in each. A Json::Value put together from two rounds would
        // therefore show lists of different length or entries that differ.
        for (int64_t i = 1; !bStop.load(); ++i) {
            const size_t n = static_cast<size_t>(1 + i % 7);
            rec->SetPartLists(std::vector<int64_t>(n, i), std::vector<int64_t>(n, i));
            rec->SetFileName(std::to_wstring(i));
        }
    });
    for (int k = 0; k < 300; ++k) {
        Json::Value value;
        WriteTaskObject(value, *rec);
        const Json::Value& offsets = value["WriteOffset"];
        const Json::Value& froms = value["WriteFrom"];
        ASSERT_EQ(offsets.size(), froms.size());
        for (Json::ArrayIndex i = 0; i < offsets.size(); ++i) {
            ASSERT_EQ(offsets[i], offsets[0]);
            ASSERT_EQ(froms[i], offsets[0]);
        }
    }
    // Must be set before the join, since the writer loops until it sees the flag.
    bStop = true;
    writer.join();
}

// ---- Reading ----

TEST(TaskObjectRead, WrittenRecordReadsBack) {
    Record rec = ExampleRecord();
    rec->SetExpectedMD5(L"0123456789abcdef0123456789abcdef");
    // Differs on purpose from the sum of the offsets, 1048576 + 524288 = 1572864, so the check of
    // GetDownloadedBytes below can tell which of the two was used.
    rec->SetCompleteBytes(4194304);
    rec->SetMD5CheckedSize(77);
    rec->SetCustomValue(L"\u00e9t\u00e9", L"summer");
    rec->SetCustomValue(L"empty", L"");
    // This time has no member in the written object, so the record read back shows the unset value
    // of 1601.
    rec->SetTime(TIME_LAST_START, At(2020, 1, 1, 0, 0, 0));
    SYSTEMTIME st = At(2013, 5, 7, 14, 3, 9);
    // The text form has no place for the weekday or the milliseconds. 7 May 2013 was a Tuesday, 2
    // in SYSTEMTIME, yet 1 is expected after reading, as for an unset time: the weekday is not
    // worked out from the date.
    st.wDayOfWeek = 2;
    st.wMilliseconds = 500;
    rec->SetTime(TIME_START, st);

    Json::Value value;
    WriteTaskObject(value, *rec);
    Record back = ReadText(WriteCompactJson(value), 10);

    EXPECT_EQ(back->TaskId, 42u);  // ids are not stored
    EXPECT_EQ(back->GetDownloadUrl(), rec->GetDownloadUrl());
    EXPECT_EQ(back->GetFilePath(), rec->GetFilePath());
    EXPECT_EQ(back->GetFileName(), rec->GetFileName());
    EXPECT_EQ(back->GetExpectedMD5(), rec->GetExpectedMD5());
    EXPECT_EQ(back->GetFileSize(), 10485760);
    EXPECT_EQ(back->GetCompleteBytes(), 4194304);
    EXPECT_EQ(back->GetCurrPosition(), 10485759);
    EXPECT_EQ(back->GetMD5CheckedSize(), 77);
    EXPECT_TRUE(back->GetSupportPartial());
    EXPECT_EQ(back->GetStatus(), static_cast<uint32_t>(TASK_STATUS_PAUSE));
    EXPECT_EQ(Values(back->WriteOffsetList()), (std::vector<int64_t>{1048576, 524288, 0}));
    EXPECT_EQ(Values(back->WriteFromList()), (std::vector<int64_t>{0, 4194304, 8388608}));
    EXPECT_EQ(back->GetPartCount(), 3u);
    EXPECT_EQ(back->GetDownloadedBytes(), 4194304);  // finished bytes stand for the total
    EXPECT_EQ(back->GetCustom(), rec->GetCustom());
    EXPECT_EQ(back->GetTimeText(TIME_START), L"2013/05/07 14:03:09");
    EXPECT_EQ(back->GetTime(TIME_START).wDayOfWeek, 1);
    EXPECT_EQ(back->GetTime(TIME_START).wMilliseconds, 0);
    EXPECT_EQ(back->GetTimeText(TIME_LAST_START), L"1601/01/01 00:00:00");
    EXPECT_EQ(back->GetTimeText(TIME_DURATION), L"00:00:42");
}

// A status is taken only from a string that matches in case and length. The number 3 reads as 0
// even though "Pause" reads as 3, and so does the right word inside an array or object.
TEST(TaskObjectRead, StatusTextsAreExact) {
    struct Case {
        const char* member;
        uint32_t status;
    } cases[] = {
        {"\"Waiting\"", 1}, {"\"Downloading\"", 2}, {"\"Pause\"", 3}, {"\"Complete\"", 4}, {"\"Error\"", 5},
        {"\"pause\"", 0},   {"\"Pause \"", 0},      {"\"Unknown\"", 0}, {"\"\"", 0},      {"null", 0},
        {"3", 0},           {"[\"Pause\"]", 0},     {"{\"Pause\":1}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(ReadText(std::string("{\"Status\":") + c.member + "}")->GetStatus(), c.status);
    }
}

TEST(TaskObjectRead, NumbersAreLeadingDecimalIntegers) {
    Record rec = ReadText(
        R"({"SchemaVer":"1.0.0.1","WriteOffset":["100"," 200","3x",""],"WriteFrom":["0","1","2","3"],)"
        R"("FileSize":"-12abc","MD5CheckedSize":"99999999999999999999","CurrPosition":"+5"})");
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "3x" gives 3 and an empty text gives 0. The four entries also replace the ten parts the
    // record was made with.
    EXPECT_EQ(Values(rec->WriteOffsetList()), (std::vector<int64_t>{100, 200, 3, 0}));
    EXPECT_EQ(rec->GetPartCount(), 4u);
    EXPECT_EQ(rec->GetDownloadedBytes(), 303);  // the sum while nothing is complete
    EXPECT_EQ(rec->GetFileSize(), 0);  // no file has -12 bytes: probed again
    // A number too large for int64_t stops at the maximum here, unlike a file size out of range,
    // which becomes 0.
    EXPECT_EQ(rec->GetMD5CheckedSize(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(rec->GetCurrPosition(), 5);
}

TEST(TaskObjectRead, DownloadedBytesFromCompleteBytesWhenThereIsRoom) {
    struct Case {
        const char* name;
        uint32_t dwPartCount;  // of the record read into
        const char* lists;
        int64_t downloaded;
    } cases[] = {
        {"complete replaces the sum", 10, R"("WriteOffset":["1","2"],"WriteFrom":["0","4194304"])", 50},
        {"no lists, parts constructed", 10, R"("WriteOffset":null,"WriteFrom":null)", 50},
        {"no lists, no room", 0, R"("WriteOffset":null,"WriteFrom":null)", 0},
        {"sum saturates", 0, R"("WriteOffset":["9223372036854775807","1"],"WriteFrom":["0","1"])", 50},
    };
    // CompleteBytes is 50 in each row. It replaces the sum of the offsets, 1 + 2 = 3 in the first
    // row, and is kept without lists if the record was made with parts. A record made with none
    // has nowhere to put it and reports 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record rec = ReadText(std::string(R"({"SchemaVer":"1.0.0.1","CompleteBytes":"50",)") + c.lists + "}",
                              c.dwPartCount);
        EXPECT_EQ(rec->GetDownloadedBytes(), c.downloaded);
    }
    // Without CompleteBytes the offsets are added up, and the maximum plus 1 stays at the maximum
    // instead of wrapping to a negative number.
    Record rec = ReadText(R"({"SchemaVer":"1.0.0.1","WriteOffset":["9223372036854775807","1"],"WriteFrom":["0","1"]})");
    EXPECT_EQ(rec->GetDownloadedBytes(), std::numeric_limits<int64_t>::max());
}

TEST(TaskObjectRead, SchemaVersionDecidesWhetherPositionsAreKept) {
    const std::string body =
        R"("WriteOffset":["1048576","524288","7"],"WriteFrom":["0","4194304","8388608"],)"
        R"("CurrPosition":"10485759","CompleteBytes":"4194304","FileSize":"10485760")";
    struct Case {
        const char* schema;
        bool bKept;
    } cases[] = {
        {R"("SchemaVer":"1.0.0.1",)", true}, {R"("SchemaVer":"2.0",)", true}, {R"("SchemaVer":"x",)", true},
        {"", false},                         {R"("SchemaVer":null,)", false}, {R"("SchemaVer":"",)", false},
    };
    // Only the presence of a non-empty version counts, not its value: "2.0" and even "x" keep the
    // positions. Without one, the number of parts and the file size still survive, but offsets,
    // starts and byte counts go to zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        Record rec = ReadText(std::string("{") + c.schema + body + "}");
        EXPECT_EQ(rec->GetPartCount(), 3u);
        EXPECT_EQ(rec->GetFileSize(), 10485760);
        if (c.bKept) {
            EXPECT_EQ(Values(rec->WriteOffsetList()), (std::vector<int64_t>{1048576, 524288, 7}));
            EXPECT_EQ(Values(rec->WriteFromList()), (std::vector<int64_t>{0, 4194304, 8388608}));
            EXPECT_EQ(rec->GetCurrPosition(), 10485759);
            EXPECT_EQ(rec->GetCompleteBytes(), 4194304);
            EXPECT_EQ(rec->GetDownloadedBytes(), 4194304);
        } else {
            // No valid plan: the download starts over.
            EXPECT_EQ(Values(rec->WriteOffsetList()), std::vector<int64_t>(3, 0));
            EXPECT_EQ(Values(rec->WriteFromList()), std::vector<int64_t>(3, 0));
            EXPECT_EQ(rec->GetCurrPosition(), 0);
            EXPECT_EQ(rec->GetCompleteBytes(), 0);
            EXPECT_EQ(rec->GetDownloadedBytes(), 0);
        }
    }
}

// The resumed plan takes one WriteFrom entry per part and trusts every position, so
// positions that do not pair up must not survive.
TEST(TaskObjectRead, PositionsThatCannotBeResumedStartOver) {
    struct Case {
        const char* name;
        const char* lists;
        size_t parts;
    } cases[] = {
        {"WriteFrom shorter", R"("WriteOffset":["10","20","30"],"WriteFrom":["0","4194304"])", 3},
        {"WriteFrom missing", R"("WriteOffset":["10","20"])", 2},
        {"WriteFrom longer", R"("WriteOffset":["10"],"WriteFrom":["0","4194304"])", 1},
        {"negative offset", R"("WriteOffset":["10","-20"],"WriteFrom":["0","4194304"])", 2},
        {"negative start", R"("WriteOffset":["10","20"],"WriteFrom":["0","-4194304"])", 2},
        {"negative position", R"("WriteOffset":["10","20"],"WriteFrom":["0","4194304"],"CurrPosition":"-1")", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "negative position" row names CurrPosition a second time. The later member wins in
        // the parser, so -1 replaces the 8388607 given here.
        Record rec = ReadText(std::string(R"({"SchemaVer":"1.0.0.1","CompleteBytes":"4194304",)") +
                              R"("CurrPosition":"8388607",)" + c.lists + "}");
        // The number of parts follows WriteOffset alone: three offsets with two starts give 3, one
        // offset with two starts gives 1. A single bad position resets every part, not just its
        // own, because the byte counts cover the whole plan.
        EXPECT_EQ(rec->GetPartCount(), c.parts);
        EXPECT_EQ(Values(rec->WriteOffsetList()), std::vector<int64_t>(c.parts, 0));
        EXPECT_EQ(Values(rec->WriteFromList()), std::vector<int64_t>(c.parts, 0));
        EXPECT_EQ(rec->GetCurrPosition(), 0);
        EXPECT_EQ(rec->GetCompleteBytes(), 0);
        EXPECT_EQ(rec->GetDownloadedBytes(), 0);
    }
}

TEST(TaskObjectRead, CustomPairs) {
    struct Case {
        const char* custom;
        Pairs pairs;
    } cases[] = {
        {R"([{"k":"first"},{"k":"second"}])", {{L"k", L"first"}}},
        {R"([{"b":"vb","a":"va"}])", {{L"a", L"va"}}},
        {R"([null,{},{"x":"1"}])", {{L"x", L"1"}}},
        {R"([5,"text",["k","v"],true,{"y":"2"}])", {{L"y", L"2"}}},  // only objects carry pairs
        {R"({"z":{"k":"from z"},"a":{"k":"from a"}})", {{L"k", L"from a"}}},  // object: values by name
        {R"([{"n":5},{"b":true},{"r":-2.5},{"arr":[1]},{"obj":{"a":1}},{"nul":null}])",
         {{L"arr", L""}, {L"b", L"true"}, {L"n", L"5"}, {L"nul", L""}, {L"obj", L""}, {L"r", L"-2"}}},
        {R"({"\u00e9":"\u00fc"})", {}},       // member value is a string: no pair
        {R"("category")", {}},
        {"null", {}},
        {"7", {}},
        {R"([{"\u00e9t\u00e9":"\ud83d\ude00"}])", {{L"\u00e9t\u00e9", L"\U0001F600"}}},
    };
    // Each object gives at most one pair, its first member by name, so {"b":"vb","a":"va"} yields
    // only "a". When a key comes up again the first value stays. Numbers and booleans turn into
    // text, with -2.5 cut to "-2", while arrays, objects and null give an empty value under their
    // key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.custom);
        Record rec = ReadText(std::string(R"({"Custom":)") + c.custom + "}");
        const auto custom = rec->GetCustom();
        EXPECT_EQ(Pairs(custom.begin(), custom.end()), c.pairs);
    }
}

TEST(TaskObjectRead, ElementsThatAreNotObjectsReadAsEmpty) {
    for (const char* text : {"null", "5", "\"text\"", "[1,2]", "true", "{}"}) {
        SCOPED_TRACE(text);
        Record rec = ReadText(text);
        EXPECT_EQ(rec->GetDownloadUrl() + rec->GetFilePath() + rec->GetFileName() + rec->GetExpectedMD5(), L"");
        EXPECT_EQ(rec->GetStatus(), 0u);
        // ReadText made the record with ten parts, so a text without lists brings the count down
        // to 0.
        EXPECT_EQ(rec->GetPartCount(), 0u);
        EXPECT_TRUE(rec->WriteOffsetList().empty());
        EXPECT_TRUE(rec->WriteFromList().empty());
        EXPECT_EQ(rec->GetTimeText(TIME_START), L"1601/01/01 00:00:00");
        EXPECT_EQ(rec->GetTimeText(TIME_DURATION), L"00:00:00");
        EXPECT_EQ(rec->GetTime(TIME_START).wDayOfWeek, 1);
        EXPECT_FALSE(rec->GetSupportPartial());
        EXPECT_TRUE(rec->GetCustom().empty());
        EXPECT_EQ(rec->GetDownloadedBytes() + rec->GetFileSize() + rec->GetCurrPosition(), 0);
    }
}

TEST(TaskObjectRead, MembersOfUnexpectedTypesNeverThrow) {
    struct Case {
        const char* member;
        std::wstring fileName;
        int64_t fileSize;
    } cases[] = {
        {R"("FileName":5,"FileSize":1234)", L"5", 1234},
        // Sizes outside 0..2^62 read as 0 (probed again): no plan sums overflow.
        {R"("FileName":-1.75,"FileSize":-2.5)", L"-1", 0},
        {R"("FileName":[1],"FileSize":[1])", L"", 0},
        {R"("FileName":{"a":"b"},"FileSize":{"a":"1"})", L"", 0},
        {R"("FileName":true,"FileSize":true)", L"true", 0},
        {R"("FileName":null,"FileSize":null)", L"", 0},
        {R"("FileSize":1e300)", L"", 0},
        {R"("FileSize":-1e300)", L"", 0},
        {R"("FileSize":18446744073709551615)", L"", 0},
        {R"("FileSize":-9223372036854775808)", L"", 0},
        {R"("FileSize":4611686018427387904)", L"", int64_t(1) << 62},
    };
    // The upper limit is inclusive: 4611686018427387904 is exactly 2^62 and is kept. Larger values
    // such as 1e300 are set to 0, not cut down to the limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        Record rec = ReadText(std::string("{") + c.member + "}");
        EXPECT_EQ(rec->GetFileName(), c.fileName);
        EXPECT_EQ(rec->GetFileSize(), c.fileSize);
    }
    Record rec = ReadText(R"({"SchemaVer":"1.0.0.1","WriteOffset":[1,"2",[3],{"x":4},null,true],)"
                          R"("WriteFrom":{"b":"20","a":"10","c":[],"d":7.9,"e":"x","f":false},)"
                          R"("StartTime":2013,"DownloadDuration":42,"MD5":[],"DownloadUrl":{}})");
    EXPECT_EQ(Values(rec->WriteOffsetList()), (std::vector<int64_t>{1, 2, 0, 0, 0, 0}));
    // An object serves as a list of its values in name order, so a = 10 comes before b = 20
    // although the text has them the other way round. Entries that hold no number count as 0 and
    // keep their place, which leaves six starts for six offsets, and the lists still pair up.
    EXPECT_EQ(Values(rec->WriteFromList()), (std::vector<int64_t>{10, 20, 0, 7, 0, 0}));
    // A bare number is read like a text with only its first field: 2013 becomes the year, with
    // month and day at 1, and 42 becomes the hours of the duration.
    EXPECT_EQ(rec->GetTimeText(TIME_START), L"2013/01/01 00:00:00");
    EXPECT_EQ(rec->GetTimeText(TIME_DURATION), L"42:00:00");
    EXPECT_EQ(rec->GetExpectedMD5() + rec->GetDownloadUrl(), L"");
    // A list that is a single text holds no entries.
    EXPECT_EQ(ReadText(R"({"SchemaVer":"1","WriteOffset":"12","WriteFrom":"0"})")->GetPartCount(), 0u);
}

TEST(TaskObjectRead, SupportPartialAsABoolean) {
    struct Case {
        const char* member;
        bool value;
    } cases[] = {
        {"true", true}, {"false", false}, {"null", false}, {"0", false},    {"2", true},   {"-1", true},
        {"0.0", false}, {"0.5", true},    {"\"\"", false}, {"\"no\"", true}, {"[]", false}, {"[0]", true},
        {"{}", false},  {"{\"a\":0}", true},
    };
    // Zero, empty and null are false and other values are true, whatever they say: the text "no"
    // is true, and so is [0], because it has an entry. 0.5 is not cut to 0 first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(ReadText(std::string("{\"SupportPartial\":") + c.member + "}")->GetSupportPartial(), c.value);
    }
    EXPECT_FALSE(ReadText("{}")->GetSupportPartial());
}

TEST(TaskObjectRead, TimesFromTheirTexts) {
    // Dashes and a "T" are accepted between the fields as well as the slashes and blank the writer
    // uses, and hours may go past two digits.
    Record rec = ReadText(R"({"StartTime":"2013-05-07T14:03:09","DownloadDuration":"123:04:05"})");
    EXPECT_EQ(rec->GetTimeText(TIME_START), L"2013/05/07 14:03:09");
    EXPECT_EQ(rec->GetTimeText(TIME_DURATION), L"123:04:05");
    // One unreadable field makes the whole duration zero; the 1 and 2 after the "x" are not kept
    // as minutes and seconds.
    rec = ReadText(R"({"StartTime":"","DownloadDuration":"x:1:2"})");
    EXPECT_EQ(rec->GetTimeText(TIME_START), L"1601/01/01 00:00:00");
    EXPECT_EQ(rec->GetTimeText(TIME_DURATION), L"00:00:00");
}

TEST(TaskObjectRead, InvalidUtf8BecomesReplacementCharacters) {
    Json::Value value(Json::objectValue);
    // The value is built by hand, so the bad bytes reach ReadTaskObject without passing through
    // the parser. 0xC3 opens a two-byte sequence, but "(" cannot continue it: only the 0xC3 is
    // replaced and the "(" stays. 0xFF cannot occur in UTF-8 at all.
    value["FileName"] = std::string("a\xC3(b\xFF", 5);
    Record rec = NewRecord(1, 1);
    ReadTaskObject(value, *rec);
    EXPECT_EQ(rec->GetFileName(), L"a\uFFFD(b\uFFFD");
}

}  // namespace

namespace {

// Block ends a takeover recorded: written only for a shortened layout, read back only
// when they pair with the block starts.
TEST(TaskObjectBlockEnds, WrittenForAShortenedLayoutAndReadWhenTheyPair) {
    Record rec = NewRecord(1, 2);
    rec->SetPartLists({10, 20}, {0, 4194304});
    Json::Value plain;
    WriteTaskObject(plain, *rec);
    EXPECT_FALSE(plain.isMember("WriteTo"));

    // Part 0 now ends at 2097151, short of the start of part 1 at 4194304. Part 1 keeps the
    // marker, which is stored as "-1" and, unlike a negative offset or start, is valid when read
    // back.
    rec->SetBlockEnds({2097151, BLOCK_END_BY_RULE});
    Json::Value shortened;
    WriteTaskObject(shortened, *rec);
    ASSERT_TRUE(shortened.isMember("WriteTo"));
    EXPECT_EQ(shortened["WriteTo"][0].asString(), "2097151");
    EXPECT_EQ(shortened["WriteTo"][1].asString(), "-1");
    EXPECT_EQ(Values(ReadText(WriteCompactJson(shortened), 2)->WriteToList()),
              (std::vector<int64_t>{2097151, BLOCK_END_BY_RULE}));

    struct Case {
        const char* name;
        const char* lists;
    } cases[] = {
        {"no WriteTo", R"("WriteOffset":["10","20"],"WriteFrom":["0","4194304"])"},
        {"WriteTo shorter", R"("WriteOffset":["10","20"],"WriteFrom":["0","4194304"],"WriteTo":["5"])"},
        {"no schema", R"("WriteOffset":["10","20"],"WriteFrom":["0","4194304"],"WriteTo":["5","6"],"SchemaVer":"")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record read = ReadText(std::string(R"({"SchemaVer":"1.0.0.1",)") + c.lists + "}", 2);
        // The ends are taken together or not at all: with "WriteTo shorter" the 5 would fit part
        // 0, but both parts get the marker. In the "no schema" row the later, empty SchemaVer
        // replaces the first one, so the ends are dropped although their count is right.
        EXPECT_EQ(Values(read->WriteToList()), std::vector<int64_t>(2, BLOCK_END_BY_RULE));
    }
}

}  // namespace
