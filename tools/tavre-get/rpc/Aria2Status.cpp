/*
 * Turns a DownloadInfo into the JSON the interface returns. Status builds the full struct, drawing
 * on Files, which in turn holds Uris, and then cuts it down to the keys asked for. Piece counts
 * and the bit field are worked out from byte counts, and error codes from the exit code and
 * message. Everything is computed from the record passed in; no state is kept between calls.
 */
#include "rpc/Aria2Status.h"

#include "rpc/Gid.h"

#include <algorithm>

namespace Aria2Status {

namespace {

std::string Number(int64_t n) { return std::to_string(n); }
std::string Number(uint64_t n) { return std::to_string(n); }

// Rounds up, so a short last piece counts: 10 bytes in pieces of 4 make 3. An unknown length or a
// zero piece length gives 0, which also guards the divisions here and in Bitfield.
int64_t PieceCount(const DownloadInfo& info) {
    if (info.nTotalLength <= 0 || info.nPieceLength == 0) return 0;
    return (info.nTotalLength + info.nPieceLength - 1) / info.nPieceLength;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Which pieces are complete, as hex digits of a bit field (the first piece is the high bit).
// Only a download's bytes counted from the start are known here, so the field shows them
// as the first pieces done.
std::string Bitfield(const DownloadInfo& info) {
    const int64_t pieces = PieceCount(info);
    if (pieces == 0) return std::string();
    // The division rounds down, so a piece begun but not finished is not shown. A complete
    // download takes the full count, as a short last piece would otherwise be missing.
    const int64_t done = info.state == DownloadState::Complete ? pieces : info.nCompletedLength / info.nPieceLength;
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    // Each digit covers four pieces. With 10 pieces and 6 done the digits are f, c and 0.
    for (int64_t first = 0; first < pieces; first += 4) {
        unsigned nibble = 0;
        for (int64_t bit = 0; bit < 4; ++bit)
            if (first + bit < done) nibble |= 8u >> bit;
        hex += kDigits[nibble];
    }
    // Pads to whole bytes, two digits each: "fc0" becomes "fc00".
    if (hex.size() % 2 == 1) hex += '0';
    return hex;
}

} // namespace

const char* StateName(DownloadState state) {
    switch (state) {
    case DownloadState::Active: return "active";
    case DownloadState::Waiting: return "waiting";
    case DownloadState::Paused: return "paused";
    case DownloadState::Error: return "error";
    case DownloadState::Complete: return "complete";
    case DownloadState::Removed: return "removed";
    }
    // Reached only by a value outside the enumerators.
    return "error";
}

// The first match wins, so order matters: "disk full" is tested before exit code 4, or it would be
// reported as the more general 17.
std::string ErrorCode(const DownloadInfo& info) {
    if (info.state != DownloadState::Error) return "0";
    const std::string& m = info.errorMessage;
    if (info.nExitCode == 3) return "32";  // checksum validation failed
    if (m.find("disk full") != std::string::npos) return "9";
    if (info.nExitCode == 4) return "17";  // file I/O
    if (StartsWith(m, "HTTP 404") || StartsWith(m, "HTTP 410")) return "3";
    if (StartsWith(m, "HTTP 401") || StartsWith(m, "HTTP 403")) return "24";
    if (m.find("resolve") != std::string::npos) return "19";
    if (m.find("timed out") != std::string::npos || m.find("stalled") != std::string::npos) return "2";
    return "1";
}

Json::Value Uris(const DownloadInfo& info) {
    Json::Value list(Json::arrayValue);
    for (size_t i = 0; i < info.uris.size(); ++i) {
        Json::Value uri(Json::objectValue);
        uri["uri"] = info.uris[i];
        uri["status"] = i == 0 ? "used" : "waiting";
        list.append(uri);
    }
    return list;
}

Json::Value Files(const DownloadInfo& info) {
    Json::Value file(Json::objectValue);
    file["index"] = "1";
    file["path"] = info.path;
    file["length"] = Number(info.nTotalLength);
    file["completedLength"] = Number(info.nCompletedLength);
    file["selected"] = "true";
    file["uris"] = Uris(info);
    Json::Value list(Json::arrayValue);
    list.append(file);
    return list;
}

Json::Value Status(const DownloadInfo& info, const std::vector<std::string>& keys) {
    Json::Value all(Json::objectValue);
    all["gid"] = Gid::Format(info.id);
    all["status"] = StateName(info.state);
    all["totalLength"] = Number(info.nTotalLength);
    all["completedLength"] = Number(info.nCompletedLength);
    all["uploadLength"] = "0";
    all["downloadSpeed"] = Number(info.state == DownloadState::Active ? info.nDownloadSpeed : 0);
    all["uploadSpeed"] = "0";
    all["connections"] = std::to_string(info.state == DownloadState::Active ? info.nConnections : 0);
    all["numPieces"] = Number(PieceCount(info));
    all["pieceLength"] = std::to_string(info.nPieceLength);
    const std::string bitfield = Bitfield(info);
    // Left out while the piece count is 0, for instance when the length is not known.
    if (!bitfield.empty()) all["bitfield"] = bitfield;
    all["dir"] = info.dir;
    all["files"] = Files(info);
    if (info.state == DownloadState::Error) {
        all["errorCode"] = ErrorCode(info);
        all["errorMessage"] = info.errorMessage;
    } else if (info.state == DownloadState::Complete || info.state == DownloadState::Removed) {
        all["errorCode"] = "0";
    }
    if (keys.empty()) return all;
    Json::Value picked(Json::objectValue);
    // Keys that name no field are skipped without an error, so a client may get fewer fields than
    // it asked for.
    for (const std::string& key : keys)
        if (all.isMember(key)) picked[key] = all[key];
    return picked;
}

} // namespace Aria2Status
