/*
 * Turns download events into lines of JSON. An event method does nothing without an output stream;
 * otherwise it takes the common fields from Base, adds its own, and passes the object through
 * Compact to Write. Compact makes the strings printable, so the event methods can store texts as
 * they receive them. Passwords are masked earlier, where a URL is put into the object.
 */
#include "display/JsonEvents.h"

#include "text/Printable.h"
#include "text/ResultText.h"
#include "cli/UrlCheck.h"

#include <json/json.h>

#include <cmath>

namespace {

// Every text of an event printable, so a reader that shows a decoded value shows no
// server's escape sequence either.
void MakePrintable(Json::Value& value) {
    if (value.isString()) {
        value = Printable::Of(value.asString());
        return;
    }
    if (value.isObject()) {
        // getMemberNames returns a separate list of the keys, so values can be replaced during the
        // loop. The keys themselves are not changed.
        for (const std::string& key : value.getMemberNames()) MakePrintable(value[key]);
    } else if (value.isArray()) {
        for (Json::Value& item : value) MakePrintable(item);
    }
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // Empty indentation makes jsoncpp write the value without line breaks, which the format of one
    // object per line depends on.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // MakePrintable changes strings in place, so it works on a copy and the caller's value stays
    // as it was.
    Json::Value printable = value;
    MakePrintable(printable);
    return Json::writeString(builder, printable);
}

// Fields not yet known are left out rather than written empty, so a reader has to test for them: a
// task with nSources 0 gives an object without "sources".
Json::Value Base(const char* event, const JsonTask& task) {
    Json::Value v(Json::objectValue);
    v["event"] = event;
    v["task"] = task.nTask;
    v["url"] = UrlCheck::Masked(task.url);
    if (!task.file.empty()) v["file"] = task.file;
    if (!task.httpVersion.empty()) v["http_version"] = task.httpVersion;
    if (task.nSources > 0) v["sources"] = task.nSources;
    return v;
}

// A default Json::Value is null, so an unknown size keeps its key: 0 and -1 both give null, 500
// gives 500.
Json::Value Size(int64_t n) { return n > 0 ? Json::Value(static_cast<Json::Int64>(n)) : Json::Value(); }

// Keeps one decimal place: 12.34 becomes 123.4, is rounded to 123 and gives 12.3.
double Rounded(double x) { return std::round(x * 10.0) / 10.0; }

} // namespace

void JsonEvents::Write(const std::string& line) {
    if (!m_pOut) return;
    std::fputs(line.c_str(), m_pOut);
    std::fputc('\n', m_pOut);
    // Output to a pipe is normally buffered in blocks; without the flush a reading program would
    // get events late and in bunches.
    std::fflush(m_pOut);
}

void JsonEvents::Added(const JsonTask& task) {
    if (Enabled()) Write(Compact(Base("added", task)));
}

void JsonEvents::Progress(const JsonTask& task, int64_t nDownloaded, int64_t nSize, double bytesPerSecond) {
    if (!Enabled()) return;
    Json::Value v = Base("progress", task);
    v["downloaded"] = static_cast<Json::Int64>(nDownloaded);
    v["size"] = Size(nSize);
    v["speed"] = Rounded(bytesPerSecond);
    Write(Compact(v));
}

void JsonEvents::Retrying(const JsonTask& task, unsigned nNextAttempt, unsigned nTries, double waitSeconds,
                          const std::string& cause, uint32_t nCode) {
    if (!Enabled()) return;
    Json::Value v = Base("retrying", task);
    v["attempt"] = nNextAttempt;
    v["tries"] = nTries;
    v["wait"] = Rounded(waitSeconds);
    v["cause"] = cause;
    v["code"] = ResultText::Hex(static_cast<HRESULT>(nCode));
    Write(Compact(v));
}

void JsonEvents::Stalled(const JsonTask& task, unsigned nAttempt, const std::string& cause) {
    if (!Enabled()) return;
    Json::Value v = Base("stalled", task);
    v["attempt"] = nAttempt;
    v["cause"] = cause;
    Write(Compact(v));
}

void JsonEvents::Done(const JsonTask& task, int64_t nSize, double seconds, const std::string& verified,
                      const std::string& digestSource, unsigned nPiecesRefetched) {
    if (!Enabled()) return;
    Json::Value v = Base("done", task);
    // Written as a plain number, so an empty file shows 0 here, while Progress turns 0 into null.
    v["size"] = static_cast<Json::Int64>(nSize);
    v["seconds"] = Rounded(seconds);
    // Null states that nothing was verified. The two fields after it are left out instead when
    // they have nothing to tell.
    v["verified"] = verified.empty() ? Json::Value() : Json::Value(verified);
    if (!digestSource.empty()) v["digest_source"] = digestSource;
    if (nPiecesRefetched > 0) v["pieces_refetched"] = nPiecesRefetched;
    Write(Compact(v));
}

void JsonEvents::SourceDropped(const JsonTask& task, const std::string& source, const std::string& reason) {
    if (!Enabled()) return;
    Json::Value v = Base("source-dropped", task);
    // A mirror's address can carry a password too, so it is masked like the task's own.
    v["source"] = UrlCheck::Masked(source);
    v["reason"] = reason;
    Write(Compact(v));
}

void JsonEvents::PieceRefetched(const JsonTask& task, uint64_t u64Piece) {
    if (!Enabled()) return;
    Json::Value v = Base("piece-refetched", task);
    v["piece"] = static_cast<Json::UInt64>(u64Piece);
    Write(Compact(v));
}

void JsonEvents::Failed(const JsonTask& task, const std::string& cause, uint32_t nCode, int nExitCode) {
    if (!Enabled()) return;
    Json::Value v = Base("failed", task);
    v["cause"] = cause;
    v["code"] = ResultText::Hex(static_cast<HRESULT>(nCode));
    v["exit"] = nExitCode;
    Write(Compact(v));
}
