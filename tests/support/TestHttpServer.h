// A loopback HTTP/HTTPS server for tests and benchmarks. It serves generated content
// of any size (nothing stored) with correct byte ranges, and misbehaves on demand:
// faults are queued per path and each one applies to one request, in order.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Deterministic content: the byte at an offset of a file generated from a seed.
uint8_t ContentByte(uint32_t nSeed, uint64_t nOffset);
std::string ContentBytes(uint32_t nSeed, uint64_t nOffset, size_t cb);
// The same bytes written into a buffer, fast enough for GiBs (benchmarks, checks of big files).
void ContentFill(uint32_t nSeed, uint64_t nOffset, void* pBuffer, size_t cb);
// Lower-case hexadecimal MD5 of the first nSize bytes.
std::string ContentMd5(uint32_t nSeed, uint64_t nSize);

struct Fault {
    enum Kind {
        None,
        IgnoreRange,       // 200 with the whole body, even to a ranged request
        StarTotal,         // 206 with "Content-Range: bytes a-b/*"
        WrongStart,        // 206 whose Content-Range and body start n bytes later than asked
        ExtraBytes,        // the right head, then n bytes more than announced
        Chunked,           // no Content-Length: chunked transfer encoding
        CloseDelimited,    // no Content-Length: the body ends when the connection closes
        DropAfter,         // close the connection after n body bytes
        StallAfterHead,    // send the head, then nothing for stallMs (then close)
        Redirect,          // status (301/302/303/307) with Location: location
        Status,            // status (404/416/503...) with a small HTML body; n > 0: Retry-After: n
        RateLimit,         // at most n bytes per second on this response
        NoRangeSupport,    // 200, no Accept-Ranges, ignores the Range header (a server without ranges)
        // A server without ranges that sends no length either: 200, no Accept-Ranges, the
        // Range header ignored. n > 0 cuts the body after n bytes: the chunked one ends
        // without its last chunk, the close-delimited one with a reset.
        NoLengthChunked,
        NoLengthClose,
        StallBeforeHead,   // read the request, then answer nothing for stallMs (then close)
        // The head exactly as given in location (status line and header lines, CR LF
        // separated, without the empty line), then n bytes of the file from its start,
        // chunked when status is 1; the connection closes after it.
        RawHead,
        StallAfterBytes,   // the right head and n body bytes, then nothing for stallMs (then close)
        GarbageStatus,     // n == 0: a line that is no status line; n > 0: n binary bytes; then close
        HugeHeader,        // the right answer with n bytes of extra header lines (one line when status is 1)
    };
    Kind kind = None;
    int64_t n = 0;
    int status = 0;
    std::string location;
    int64_t stallMs = 0;
    int64_t rate = 0;  // when not 0, at most this many body bytes per second, with any kind

    static Fault Make(Kind k, int64_t n = 0) {
        Fault f;
        f.kind = k;
        f.n = n;
        return f;
    }
    static Fault MakeStatus(int status) {
        Fault f;
        f.kind = Status;
        f.status = status;
        return f;
    }
    static Fault MakeRedirect(int status, const std::string& location) {
        Fault f;
        f.kind = Redirect;
        f.status = status;
        f.location = location;
        return f;
    }
    static Fault MakeStall(int64_t ms) {
        Fault f;
        f.kind = StallAfterHead;
        f.stallMs = ms;
        return f;
    }
    static Fault MakeRawHead(const std::string& head, int64_t nBody, bool bChunked = false) {
        Fault f;
        f.kind = RawHead;
        f.location = head;
        f.n = nBody;
        f.status = bChunked ? 1 : 0;
        return f;
    }
    static Fault MakeStallAfterBytes(int64_t n, int64_t ms) {
        Fault f;
        f.kind = StallAfterBytes;
        f.n = n;
        f.stallMs = ms;
        return f;
    }
    static Fault MakeStallBeforeHead(int64_t ms) {
        Fault f;
        f.kind = StallBeforeHead;
        f.stallMs = ms;
        return f;
    }
};

struct RequestRecord {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers; // names in lower case
    bool hasRange = false;
    int64_t rangeStart = -1;                    // from "bytes=a-b"
    int64_t rangeEnd = -1;                      // -1 when open-ended
    int64_t rangeSuffix = -1;                   // n of "bytes=-n" (then start and end are -1)
    int status = 0;                             // status answered
    uint64_t connectionId = 0;                  // 1, 2, ... per accepted connection
    Fault::Kind fault = Fault::None;
};

class TestHttpServer {
public:
    enum class Cert { Good, WrongHost, Expired, UnknownCa, SelfSigned };
    struct Options {
        bool https = false;
        Cert cert = Cert::Good;
        std::string bindAddress = "127.0.0.1";
        uint16_t port = 0;  // 0: an ephemeral port
    };

    TestHttpServer();
    explicit TestHttpServer(const Options& options);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:PORT" (or https).
    std::string BaseUrl() const;
    std::string Url(const std::string& strPath) const;

    // Serves nSize generated bytes at the path (a path with a query matches on the path).
    void AddFile(const std::string& strPath, uint64_t nSize, uint32_t nSeed = 1);
    // A header line ("Name: value") added to every answer with the file's bytes (a name
    // set again replaces the value). The file must have been added.
    void SetFileHeader(const std::string& strPath, const std::string& strHeaderLine);
    // The file's byte at nOffset goes out inverted in every answer (-1: none). The file
    // must have been added.
    void SetBadByte(const std::string& strPath, int64_t nOffset);
    // Validators sent with the path's file (empty: not sent). A request whose If-Range
    // names neither of them gets the whole file (200), as RFC 9110 says.
    void SetValidators(const std::string& strPath, const std::string& strETag, const std::string& strLastModified);
    // Faults for the next requests to the path ("" matches every path), one each, in order.
    void PushFault(const std::string& strPath, const Fault& fault);
    // A fault for every request to the path once its queue is empty (None clears it).
    void SetStandingFault(const std::string& strPath, const Fault& fault);

    std::vector<RequestRecord> Requests() const;
    void ClearRequests();
    // TCP connections accepted so far.
    uint64_t ConnectionCount() const;

    // PEM file of the CA that signed the server's certificate (HTTPS only; for
    // Cert::UnknownCa a CA that did NOT sign it).
    std::string CaFile() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Sets CURL_CA_BUNDLE and SSL_CERT_FILE to the file while it lives, restoring them after.
class ScopedCaBundle {
public:
    explicit ScopedCaBundle(const std::string& strCaFile);
    ~ScopedCaBundle();
    ScopedCaBundle(const ScopedCaBundle&) = delete;
    ScopedCaBundle& operator=(const ScopedCaBundle&) = delete;

private:
    std::string m_oldCurl, m_oldSsl;
    bool m_hadCurl = false, m_hadSsl = false;
};
