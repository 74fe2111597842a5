// The daemon's reader of JSON-RPC requests (as they come over HTTP and WebSocket), over a
// controller that holds a few downloads: any text gets one JSON answer (or none for
// notifications only), never a crash, and a call without the secret changes nothing.
#include "FakeDownloadControl.h"
#include "rpc/JsonRpcEndpoint.h"

#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char* const kSecret = "fuzz-secret-5e0c";

struct World {
    FakeDownloadControl control;
    Aria2Methods methods{control, RpcPaths("/nonexistent/fuzz-downloads", false), "1.0.0", "f00d"};
    JsonRpcEndpoint open{methods, Secret()};
    JsonRpcEndpoint locked{methods, Secret(kSecret)};
    World() {
        control.Put(1, DownloadState::Active).nTotalLength = 10 << 20;
        control.Put(2, DownloadState::Paused);
        control.Put(3, DownloadState::Error).errorMessage = "HTTP 404 Not Found";
        control.Put(4, DownloadState::Complete);
    }
};

bool IsAnswer(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return false;
    if (v.isArray()) return !v.empty() && v[0]["jsonrpc"] == "2.0";
    return v["jsonrpc"] == "2.0" && (v.isMember("result") != v.isMember("error"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Without the secret in the text nothing may be added.
    const size_t added = world->control.added.size();
    const std::string refused = world->locked.Handle(text);
    if (world->control.added.size() != added && text.find(std::string("token:") + kSecret) == std::string::npos)
        std::abort();
    if (!refused.empty() && !IsAnswer(refused)) std::abort();
    const std::string answer = world->open.Handle(text);
    if (!answer.empty() && !IsAnswer(answer)) std::abort();
    // A fresh list now and then, so that the controller stays small.
    if (world->control.downloads.size() > 64) {
        delete world;
        world = new World();
    }
    return 0;
}
