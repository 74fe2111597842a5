/*
 * Answers JSON-RPC calls by translating them into DownloadControl calls and turning the results
 * back into JSON. Call is the way in: it checks the name against the method table, picks a
 * handler, and the handler reads its positional parameters through the small helpers at the top.
 * Those helpers and the handlers report trouble by throwing Fault, which Call turns into an error
 * result, so a handler returns only on success. Download state stays in the controller; handlers
 * work on copies taken by Lookup or Snapshot.
 */
#include "rpc/Aria2Methods.h"

#include "rpc/Aria2Status.h"
#include "rpc/Gid.h"
#include "run/Checksum.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace {

// A call that cannot be answered; caught in Call and returned as the error object.
struct Fault : std::runtime_error {
    Fault(int code, const std::string& message) : std::runtime_error(message), nCode(code) {}
    int nCode;
};

// Being noreturn, these two may end a function that returns a value, as in OptionText and
// OptionBool.
[[noreturn]] void Invalid(const std::string& message) { throw Fault(Aria2Methods::kInvalidParams, message); }
[[noreturn]] void Failed(const std::string& message) { throw Fault(Aria2Methods::kErrorGeneric, message); }

// A missing parameter reads as JSON null, so callers treat "left out" and "null" alike. The null
// is static because a reference is returned; other results refer into params and live only as long
// as it does.
const Json::Value& Param(const Json::Value& params, Json::ArrayIndex i) {
    static const Json::Value kNull;
    return params.isArray() && i < params.size() ? params[i] : kNull;
}

std::string StringParam(const Json::Value& params, Json::ArrayIndex i, const char* what) {
    const Json::Value& v = Param(params, i);
    if (!v.isString()) Invalid(std::string("the parameter ") + what + " must be a string");
    return v.asString();
}

// Missing keys give an empty list, which Aria2Status::Status takes as a wish for all fields.
std::vector<std::string> KeysParam(const Json::Value& params, Json::ArrayIndex i) {
    const Json::Value& v = Param(params, i);
    std::vector<std::string> keys;
    if (v.isNull()) return keys;
    if (!v.isArray()) Invalid("keys must be an array of strings");
    for (const Json::Value& key : v) {
        if (!key.isString()) Invalid("keys must be an array of strings");
        keys.push_back(key.asString());
    }
    return keys;
}

int64_t IntParam(const Json::Value& params, Json::ArrayIndex i, const char* what) {
    const Json::Value& v = Param(params, i);
    if (!v.isInt64()) Invalid(std::string("the parameter ") + what + " must be an integer");
    return v.asInt64();
}

// Option values come as strings ("16"); a number is taken too.
std::string OptionText(const Json::Value& options, const std::string& name) {
    const Json::Value& v = options[name];
    if (v.isString()) return v.asString();
    // A negative number is not a UInt64 and ends in the error below; 16 becomes "16", so the
    // callers parse text only.
    if (v.isUInt64()) return std::to_string(v.asUInt64());
    if (v.isBool()) return v.asBool() ? "true" : "false";
    Invalid("the option " + name + " must be a string");
}

uint32_t OptionNumber(const Json::Value& options, const std::string& name, uint32_t nMin, uint32_t nMax) {
    const std::string text = OptionText(options, name);
    // Ten digits are enough for the largest uint32_t, 4294967295, and can never overflow the
    // 64-bit parse. The digit test also keeps out signs and spaces, which strtoull would accept.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        Failed("the option " + name + " takes a number from " + std::to_string(nMin) + " to " + std::to_string(nMax));
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // Compared while still 64 bits wide: 4294967297 cut to 32 bits first would become 1 and pass.
    if (v < nMin || v > nMax)
        Failed("the option " + name + " takes a number from " + std::to_string(nMin) + " to " + std::to_string(nMax));
    return static_cast<uint32_t>(v);
}

// "0", "512000", "500K", "2M": bytes per second, K and M powers of 1024.
uint64_t OptionRate(const Json::Value& options, const std::string& name) {
    const std::string text = OptionText(options, name);
    size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    // For "500K", n is 3 and the suffix is "K", giving 500 * 1024 = 512000. An unknown suffix sets
    // n to 0, so it fails in the same check as text without leading digits.
    const std::string suffix = text.substr(n);
    uint64_t unit = 1;
    if (suffix == "K" || suffix == "k") unit = 1024;
    else if (suffix == "M" || suffix == "m") unit = 1024 * 1024;
    else if (!suffix.empty()) n = 0;
    // Twelve digits times 1024 * 1024 is about 1.05e18, well inside uint64_t, so the product
    // cannot wrap.
    if (n == 0 || n > 12) Failed("the option " + name + " takes bytes per second: 0, 500K, 2M");
    return std::strtoull(text.substr(0, n).c_str(), nullptr, 10) * unit;
}

bool OptionBool(const Json::Value& options, const std::string& name) {
    const std::string text = OptionText(options, name);
    if (text == "true") return true;
    if (text == "false") return false;
    Failed("the option " + name + " takes true or false");
}

// Null is let through for calls without options: it has no member names, so the callers' loops
// over the options do not run.
const Json::Value& OptionsParam(const Json::Value& params, Json::ArrayIndex i) {
    const Json::Value& v = Param(params, i);
    if (!v.isNull() && !v.isObject()) Invalid("options must be a struct");
    return v;
}

std::string NotFound(DownloadId id) { return "GID " + Gid::Format(id) + " is not found"; }

// The states a download does not leave by pause, unpause or remove; the rest are Active, Waiting
// and Paused.
bool IsStopped(DownloadState state) {
    return state == DownloadState::Complete || state == DownloadState::Error || state == DownloadState::Removed;
}

Json::Value StatusList(const std::vector<DownloadInfo>& list, const std::vector<std::string>& keys) {
    Json::Value out(Json::arrayValue);
    for (const DownloadInfo& info : list) out.append(Aria2Status::Status(info, keys));
    return out;
}

// tellWaiting/tellStopped's window: offset from the start, or (negative) from the end
// going backwards, num items.
std::vector<DownloadInfo> Window(const std::vector<DownloadInfo>& all, int64_t offset, int64_t num) {
    std::vector<DownloadInfo> out;
    if (num <= 0 || all.empty()) return out;
    const auto size = static_cast<int64_t>(all.size());
    // With 5 items, offset 3 and num 10 give items 3 and 4; an offset of 5 or more gives an empty
    // list.
    if (offset >= 0) {
        for (int64_t i = offset; i < size && static_cast<int64_t>(out.size()) < num; ++i)
            out.push_back(all[static_cast<size_t>(i)]);
    } else {
        // Offset -1 is the last item. With 5 items, offset -2 and num 2 start at 5 - 2 = 3 and
        // give items 3 and 2, newest index first. An offset before the start, such as -6, makes i
        // negative and gives an empty list.
        for (int64_t i = size + offset; i >= 0 && static_cast<int64_t>(out.size()) < num; --i)
            if (i < size) out.push_back(all[static_cast<size_t>(i)]);
    }
    return out;
}

// Has and MethodNames both read this table. An "aria2." name added here needs its own branch in
// Call or ChangeState: without one it reaches ChangeState's last branch, which removes the
// download.
const char* const kMethodNames[] = {
    "aria2.addUri", "aria2.remove", "aria2.forceRemove", "aria2.pause", "aria2.pauseAll",
    "aria2.forcePause", "aria2.forcePauseAll", "aria2.unpause", "aria2.unpauseAll", "aria2.tellStatus",
    "aria2.getUris", "aria2.getFiles", "aria2.tellActive", "aria2.tellWaiting", "aria2.tellStopped",
    "aria2.getOption", "aria2.changeOption", "aria2.getGlobalOption", "aria2.changeGlobalOption",
    "aria2.getGlobalStat", "aria2.purgeDownloadResult", "aria2.removeDownloadResult", "aria2.getVersion",
    "aria2.getSessionInfo", "aria2.shutdown", "aria2.forceShutdown", "aria2.saveSession",
    "system.multicall", "system.listMethods", "system.listNotifications",
};

// Indexed by the value of DownloadEvent in NotificationName, so the order must stay Start, Pause,
// Stop, Complete, Error.
const char* const kNotificationNames[] = {
    "aria2.onDownloadStart", "aria2.onDownloadPause", "aria2.onDownloadStop",
    "aria2.onDownloadComplete", "aria2.onDownloadError",
};

Json::Value Ok() { return Json::Value("OK"); }

} // namespace

// The code must not be 0, since RpcResult::Ok reads 0 as success. The value stays null.
RpcResult RpcResult::Error(int nCode, std::string message) {
    RpcResult r;
    r.nCode = nCode;
    r.message = std::move(message);
    return r;
}

// Only a reference to control is kept, so it must outlive this object.
Aria2Methods::Aria2Methods(DownloadControl& control, RpcPaths paths, std::string version, std::string sessionId)
    : m_control(control), m_paths(std::move(paths)), m_version(std::move(version)), m_sessionId(std::move(sessionId)) {}

bool Aria2Methods::Has(const std::string& method) {
    return std::find(std::begin(kMethodNames), std::end(kMethodNames), method) != std::end(kMethodNames);
}

std::vector<std::string> Aria2Methods::MethodNames() { return {std::begin(kMethodNames), std::end(kMethodNames)}; }

std::vector<std::string> Aria2Methods::NotificationNames() {
    return {std::begin(kNotificationNames), std::end(kNotificationNames)};
}

const char* Aria2Methods::NotificationName(DownloadEvent event) {
    return kNotificationNames[static_cast<size_t>(event)];
}

// Returns a copy, so the download may have changed state by the time a handler acts on it. A gid
// that is not a string is answered with kInvalidParams; a malformed or unknown one with
// kErrorGeneric.
DownloadInfo Aria2Methods::Lookup(const Json::Value& params, Json::ArrayIndex index) const {
    const std::string text = StringParam(params, index, "gid");
    DownloadId id = 0;
    if (!Gid::Parse(text, id)) Failed("GID " + text + " is not a GID");
    DownloadInfo info;
    if (!m_control.Find(id, info)) Failed(NotFound(id));
    return info;
}

RpcResult Aria2Methods::Call(const std::string& method, const Json::Value& params) {
    // The "system." names are in the table, so Has reports them, but this function does not answer
    // them.
    if (!Has(method) || method.rfind("system.", 0) == 0)
        return RpcResult::Error(kMethodNotFound, "Method not found");
    // Drops "aria2.", which is 6 characters; the check above leaves only names that begin with it.
    const std::string name = method.substr(6);
    RpcResult result;
    try {
        if (name == "addUri") result.value = AddUri(params);
        else if (name == "tellStatus") result.value = TellStatus(params);
        else if (name == "tellActive" || name == "tellWaiting" || name == "tellStopped")
            result.value = TellList(name, params);
        else if (name == "getFiles") result.value = GetFiles(params);
        else if (name == "getUris") result.value = GetUris(params);
        else if (name == "getGlobalStat") result.value = GetGlobalStat();
        else if (name == "getOption") result.value = GetOption(params);
        else if (name == "changeOption") result.value = ChangeOption(params);
        else if (name == "getGlobalOption") result.value = GetGlobalOption();
        else if (name == "changeGlobalOption") result.value = ChangeGlobalOption(params);
        else if (name == "removeDownloadResult") result.value = RemoveDownloadResult(params);
        else if (name == "purgeDownloadResult") {
            m_control.ForgetStopped();
            result.value = Ok();
        } else if (name == "getVersion") result.value = GetVersion();
        else if (name == "getSessionInfo") {
            result.value = Json::Value(Json::objectValue);
            result.value["sessionId"] = m_sessionId;
        } else if (name == "saveSession") result.value = SaveSession();
        else if (name == "shutdown" || name == "forceShutdown") {
            m_control.Shutdown(name == "forceShutdown");
            result.value = Ok();
        } else result.value = ChangeState(name, params);
    } catch (const Fault& fault) {
        // Only Fault becomes an error result; an exception of another type passes on to the
        // caller.
        return RpcResult::Error(fault.nCode, fault.what());
    }
    return result;
}

// Reads everything into a DownloadSpec first and calls the controller last, so a bad URI, option,
// folder or name adds nothing. Returns the new download's GID.
Json::Value Aria2Methods::AddUri(const Json::Value& params) {
    const Json::Value& uris = Param(params, 0);
    if (!uris.isArray() || uris.empty()) Invalid("uris must be a non-empty array of strings");
    DownloadSpec spec;
    for (const Json::Value& uri : uris) {
        if (!uri.isString() || uri.asString().empty()) Invalid("uris must be a non-empty array of strings");
        spec.uris.push_back(uri.asString());
    }
    const Json::Value& options = OptionsParam(params, 1);
    std::string dir;
    std::string error;
    // 0 means the option was not given; OptionNumber accepts 1 and up here, so a client cannot
    // send 0 itself.
    uint32_t nSplit = 0;
    uint32_t nPerServer = 0;
    for (const std::string& name : options.getMemberNames()) {
        if (name == "dir") dir = OptionText(options, name);
        else if (name == "out") spec.out = OptionText(options, name);
        else if (name == "checksum") {
            // The spec gets the text of the parsed checksum, not the text the client sent, and a
            // checksum that does not parse stops the call.
            ChecksumSpec checksum;
            const std::string problem = Checksum::Parse(OptionText(options, name), checksum);
            if (!problem.empty()) Failed("checksum: " + problem);
            spec.checksum = checksum.Text();
        } else if (name == "split") nSplit = OptionNumber(options, name, 1, 100);
        else if (name == "max-connection-per-server") nPerServer = OptionNumber(options, name, 1, 100);
        else if (name == "pause") spec.bPaused = OptionBool(options, name);
        else Failed("the option " + name + " is not supported");
    }
    // One server per download: its connections are the smaller of the two limits given.
    spec.nConnections = nSplit == 0 ? nPerServer : (nPerServer == 0 ? nSplit : std::min(nSplit, nPerServer));
    // Runs after the loop, so dir and out are checked also when the client left them out. Folder
    // must come first, because Name works with the spec.dir it was given to fill. With split 5 and
    // max-connection-per-server 3 the spec holds 3 connections by now; with neither it holds 0.
    if (!m_paths.Folder(dir, spec.dir, error) || !m_paths.Name(spec.dir, spec.out, error)) Failed(error);
    const Json::Value& position = Param(params, 2);
    if (!position.isNull() && !position.isInt64()) Invalid("position must be an integer");
    DownloadId id = 0;
    // The controller's own words are passed on when it gave some; otherwise a general message
    // stands in.
    if (FAILED(m_control.Add(spec, id, error))) Failed(error.empty() ? "the download cannot be added" : error);
    return Json::Value(Gid::Format(id));
}

// Handles the calls that pause, resume or remove. The "All" forms take no gid and answer "OK"; the
// others need one in the first parameter and answer with that GID.
Json::Value Aria2Methods::ChangeState(const std::string& name, const Json::Value& params) {
    if (name == "pauseAll" || name == "forcePauseAll") {
        m_control.PauseAll(name == "forcePauseAll");
        return Ok();
    }
    if (name == "unpauseAll") {
        m_control.ResumeAll();
        return Ok();
    }
    const DownloadInfo info = Lookup(params, 0);
    HRESULT hr = E_FAIL;
    if (name == "pause" || name == "forcePause") {
        // The state is tested here to give the client a precise message; a download already paused
        // is refused too.
        if (info.state != DownloadState::Active && info.state != DownloadState::Waiting)
            Failed("GID " + Gid::Format(info.id) + " cannot be paused now");
        hr = m_control.Pause(info.id, name == "forcePause");
    } else if (name == "unpause") {
        if (info.state != DownloadState::Paused) Failed("GID " + Gid::Format(info.id) + " cannot be unpaused now");
        hr = m_control.Resume(info.id);
    } else {
        // Reached by remove and forceRemove. Waiting and paused downloads may be removed as well
        // as active ones; a stopped one is left for removeDownloadResult.
        if (IsStopped(info.state)) Failed("Active Download not found for GID " + Gid::Format(info.id));
        hr = m_control.Remove(info.id, name == "forceRemove");
    }
    // Still needed after the state tests, since the download can change between Lookup's copy and
    // the controller call.
    if (FAILED(hr)) Failed("GID " + Gid::Format(info.id) + ": " + name + " failed");
    return Json::Value(Gid::Format(info.id));
}

Json::Value Aria2Methods::TellStatus(const Json::Value& params) {
    return Aria2Status::Status(Lookup(params, 0), KeysParam(params, 1));
}

Json::Value Aria2Methods::TellList(const std::string& name, const Json::Value& params) {
    std::vector<DownloadInfo> picked;
    // Picks by state and keeps Snapshot's order, so the offsets given to Window count within the
    // chosen group, not within the whole list. Paused downloads are listed by tellWaiting.
    for (const DownloadInfo& info : m_control.Snapshot()) {
        const bool bActive = info.state == DownloadState::Active;
        const bool bWaiting = info.state == DownloadState::Waiting || info.state == DownloadState::Paused;
        if ((name == "tellActive" && bActive) || (name == "tellWaiting" && bWaiting) ||
            (name == "tellStopped" && IsStopped(info.state)))
            picked.push_back(info);
    }
    // tellActive has no window, so its keys are the first parameter; for the other two they follow
    // offset and num as the third.
    if (name == "tellActive") return StatusList(picked, KeysParam(params, 0));
    const int64_t offset = IntParam(params, 0, "offset");
    const int64_t num = IntParam(params, 1, "num");
    return StatusList(Window(picked, offset, num), KeysParam(params, 2));
}

Json::Value Aria2Methods::GetFiles(const Json::Value& params) { return Aria2Status::Files(Lookup(params, 0)); }

Json::Value Aria2Methods::GetUris(const Json::Value& params) { return Aria2Status::Uris(Lookup(params, 0)); }

Json::Value Aria2Methods::GetGlobalStat() {
    uint64_t speed = 0;
    size_t nActive = 0, nWaiting = 0, nStopped = 0;
    for (const DownloadInfo& info : m_control.Snapshot()) {
        if (info.state == DownloadState::Active) {
            speed += info.nDownloadSpeed;
            ++nActive;
        } else if (IsStopped(info.state)) {
            ++nStopped;
        } else {
            // Waiting and Paused both land here, matching what tellWaiting lists.
            ++nWaiting;
        }
    }
    Json::Value stat(Json::objectValue);
    stat["downloadSpeed"] = std::to_string(speed);
    stat["uploadSpeed"] = "0";
    stat["numActive"] = std::to_string(nActive);
    stat["numWaiting"] = std::to_string(nWaiting);
    stat["numStopped"] = std::to_string(nStopped);
    stat["numStoppedTotal"] = std::to_string(nStopped);
    return stat;
}

Json::Value Aria2Methods::GetOption(const Json::Value& params) {
    const DownloadInfo info = Lookup(params, 0);
    Json::Value options(Json::objectValue);
    options["dir"] = info.dir;
    if (!info.path.empty()) {
        // The output name is the last part of the path: "/data/a.zip" gives "a.zip". While the
        // path is empty, "out" is left out.
        const size_t slash = info.path.find_last_of('/');
        options["out"] = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
    }
    if (!info.checksum.empty()) options["checksum"] = info.checksum;
    // A download has one count of parts, so both options show the same number.
    options["split"] = std::to_string(info.nParts);
    options["max-connection-per-server"] = std::to_string(info.nParts);
    return options;
}

Json::Value Aria2Methods::ChangeOption(const Json::Value& params) {
    const DownloadInfo info = Lookup(params, 0);
    const Json::Value& options = OptionsParam(params, 1);
    // 0 means neither option was given, and then the controller is not called. Both options set
    // this one value, and the controller call waits until the loop has accepted every name, so an
    // unsupported option changes nothing.
    uint32_t nParts = 0;
    for (const std::string& name : options.getMemberNames()) {
        if (name == "split" || name == "max-connection-per-server") nParts = OptionNumber(options, name, 1, 100);
        else Failed("the option " + name + " cannot be changed");
    }
    if (nParts != 0 && FAILED(m_control.ChangeParts(info.id, nParts)))
        Failed("GID " + Gid::Format(info.id) + ": the option cannot be changed now");
    return Ok();
}

Json::Value Aria2Methods::GetGlobalOption() {
    const GlobalSettings s = m_control.Settings();
    Json::Value options(Json::objectValue);
    options["dir"] = m_paths.Root();
    options["max-concurrent-downloads"] = std::to_string(s.nMaxConcurrent);
    options["max-overall-download-limit"] = std::to_string(s.u64RateLimit);
    options["split"] = std::to_string(s.nParts);
    options["max-connection-per-server"] = std::to_string(s.nParts);
    return options;
}

Json::Value Aria2Methods::ChangeGlobalOption(const Json::Value& params) {
    const Json::Value& options = OptionsParam(params, 0);
    // Works on a copy that starts from the current settings: options not named keep their values,
    // and a fault in the loop leaves the controller's settings untouched.
    GlobalSettings s = m_control.Settings();
    for (const std::string& name : options.getMemberNames()) {
        if (name == "max-concurrent-downloads") s.nMaxConcurrent = OptionNumber(options, name, 1, 100);
        else if (name == "max-overall-download-limit") s.u64RateLimit = OptionRate(options, name);
        else if (name == "split" || name == "max-connection-per-server") s.nParts = OptionNumber(options, name, 1, 100);
        else Failed("the option " + name + " cannot be changed");
    }
    if (FAILED(m_control.ChangeSettings(s))) Failed("the options cannot be changed");
    return Ok();
}

Json::Value Aria2Methods::RemoveDownloadResult(const Json::Value& params) {
    const DownloadInfo info = Lookup(params, 0);
    // A download that is still active, waiting or paused is refused before Forget is tried; both
    // refusals get the same message.
    if (!IsStopped(info.state) || FAILED(m_control.Forget(info.id)))
        Failed("Could not remove download result of GID#" + Gid::Format(info.id));
    return Ok();
}

Json::Value Aria2Methods::GetVersion() {
    Json::Value version(Json::objectValue);
    version["version"] = m_version;
    Json::Value features(Json::arrayValue);
    features.append("HTTPS");
    features.append("Message Digest");
    version["enabledFeatures"] = features;
    return version;
}

Json::Value Aria2Methods::SaveSession() {
    std::string error;
    // The controller's reason is added to the message, so the client learns why the write failed.
    if (!m_control.SaveSession(error)) Failed("the session cannot be saved: " + error);
    return Ok();
}
