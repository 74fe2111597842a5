/*
 * Turns the text of a JSON-RPC request into the text of its answer. Handle parses it and gives
 * each request to One, which checks the envelope and passes the call to Dispatch. Dispatch takes
 * off the token, then lists names itself or calls m_methods; system.multicall goes through
 * MultiCall, which sends its inner calls back to Dispatch. Failures travel as RpcResult values and
 * become error objects in Response or MultiCall, while an exception after parsing ends in Handle
 * as an internal error.
 */
#include "rpc/JsonRpcEndpoint.h"

#include "rpc/Gid.h"

#include <exception>
#include <memory>
#include <sstream>

namespace {

constexpr int kNestingLimit = 64;  // deeper JSON is not a call of this interface

Json::Value ErrorObject(int code, const std::string& message) {
    Json::Value error(Json::objectValue);
    error["code"] = code;
    error["message"] = message;
    return error;
}

Json::Value Response(const Json::Value& id, const RpcResult& result) {
    Json::Value response(Json::objectValue);
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    if (result.Ok()) response["result"] = result.value;
    else response["error"] = ErrorObject(result.nCode, result.message);
    return response;
}

std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

bool Parse(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    // A repeated key, such as two "method" members, fails the parse; otherwise one value would
    // silently win over the other.
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = kNestingLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {  // the nesting limit is reported by an exception
        return false;
    }
}

// A missing id reaches this check as null and passes; a boolean, array or object does not.
bool ValidId(const Json::Value& id) { return id.isNull() || id.isString() || id.isNumeric(); }

bool IsTokenFree(const std::string& method) {
    return method == "system.listMethods" || method == "system.listNotifications";
}

} // namespace

bool JsonRpcEndpoint::Authorized(Json::Value& params) const {
    std::string token;
    bool bGiven = false;
    // The token is recognised only as the first parameter, and is taken off even when no secret is
    // set, so the method finds its own parameters at the same positions either way.
    if (params.isArray() && !params.empty() && params[0].isString() && params[0].asString().rfind("token:", 0) == 0) {
        // 6 is the length of "token:", so "token:abc" yields "abc".
        token = params[0].asString().substr(6);
        bGiven = true;
        Json::Value rest(Json::arrayValue);
        for (Json::ArrayIndex i = 1; i < params.size(); ++i) rest.append(params[i]);
        params = rest;
    }
    if (m_secret.Empty()) return true;
    // Compared even when no token came, so that both take the same time.
    const bool bMatch = m_secret.Matches(token);
    return bGiven && bMatch;
}

RpcResult JsonRpcEndpoint::MultiCall(const Json::Value& params) {
    // The list of calls has to be the first parameter. A token put there is a string and fails the
    // array check below; tokens go into the params of the inner calls.
    const Json::Value& calls = params.isArray() && !params.empty() ? params[0] : Json::Value::nullSingleton();
    if (!calls.isArray()) return RpcResult::Error(Aria2Methods::kInvalidParams, "system.multicall takes an array of calls");
    if (calls.size() > kMaxBatch) return RpcResult::Error(Aria2Methods::kInvalidParams, "too many calls in one multicall");
    RpcResult result;
    result.value = Json::Value(Json::arrayValue);
    // A failed call only fills its own slot and the later ones still run, so the results match the
    // calls in number and order.
    for (const Json::Value& call : calls) {
        RpcResult one;
        // isObject comes first because looking up a member by name in a string or number makes
        // JsonCpp throw, which would lose the results of the other calls.
        if (!call.isObject() || !call["methodName"].isString())
            one = RpcResult::Error(Aria2Methods::kInvalidParams, "a call is a struct with methodName and params");
        else if (call["methodName"].asString() == "system.multicall")
            one = RpcResult::Error(Aria2Methods::kErrorGeneric, "Recursive system.multicall forbidden.");
        else if (!call["params"].isNull() && !call["params"].isArray())
            one = RpcResult::Error(Aria2Methods::kInvalidParams, "params must be an array");
        else one = Dispatch(call["methodName"].asString(), call["params"], true);
        if (one.Ok()) {
            Json::Value wrapped(Json::arrayValue);
            // A success is wrapped in a one-element array, 5 becoming [5], so the client can tell
            // it from an error object in the same list.
            wrapped.append(one.value);
            result.value.append(wrapped);
        } else {
            result.value.append(ErrorObject(one.nCode, one.message));
        }
    }
    return result;
}

RpcResult JsonRpcEndpoint::Dispatch(const std::string& method, const Json::Value& given, bool bNested) {
    // A copy, because Authorized removes the token from it; absent params become an empty array.
    Json::Value params = given.isNull() ? Json::Value(Json::arrayValue) : given;
    // Handled before the token check, since each inner call comes back here and is checked with
    // its own token.
    if (method == "system.multicall" && !bNested) return MultiCall(params);
    if (!Aria2Methods::Has(method)) return RpcResult::Error(Aria2Methods::kMethodNotFound, "Method not found");
    // Authorized stands first in the condition so that it also runs, and strips the token, for the
    // methods that need none.
    if (!Authorized(params) && !IsTokenFree(method)) return RpcResult::Error(Aria2Methods::kErrorGeneric, "Unauthorized");
    if (IsTokenFree(method)) {
        RpcResult result;
        result.value = Json::Value(Json::arrayValue);
        const auto names = method == "system.listMethods" ? Aria2Methods::MethodNames() : Aria2Methods::NotificationNames();
        for (const std::string& name : names) result.value.append(name);
        return result;
    }
    return m_methods.Call(method, params);
}

Json::Value JsonRpcEndpoint::One(const Json::Value& request, bool& bAnswer) {
    bAnswer = true;
    if (!request.isObject()) return Response(Json::Value(), RpcResult::Error(kInvalidRequest, "Invalid Request"));
    const Json::Value id = request.get("id", Json::Value());
    // Also true for a lone non-string method or for params given by name, as only positional
    // params are taken. bAnswer is still true here, so a malformed request is answered even when
    // it has no id.
    if (!ValidId(id) || !request["method"].isString() ||
        (request.isMember("jsonrpc") && request["jsonrpc"] != "2.0") ||
        (!request["params"].isNull() && !request["params"].isArray()))
        return Response(ValidId(id) ? id : Json::Value(), RpcResult::Error(kInvalidRequest, "Invalid Request"));
    // Membership decides, not the value: "id": null gets an answer, a request without id gets
    // none. Its call is carried out all the same.
    bAnswer = request.isMember("id");
    return Response(id, Dispatch(request["method"].asString(), request["params"], false));
}

std::string JsonRpcEndpoint::Handle(const std::string& text) {
    try {
        Json::Value request;
        if (!Parse(text, request)) return Write(Response(Json::Value(), RpcResult::Error(kParseError, "Parse error")));
        bool bAnswer = true;
        if (!request.isArray()) {
            const Json::Value response = One(request, bAnswer);
            return bAnswer ? Write(response) : std::string();
        }
        // An empty or oversized batch gets a single error object instead of an array, and none of
        // its requests is run.
        if (request.empty() || request.size() > kMaxBatch)
            return Write(Response(Json::Value(), RpcResult::Error(kInvalidRequest, "Invalid Request")));
        Json::Value responses(Json::arrayValue);
        for (const Json::Value& one : request) {
            Json::Value response = One(one, bAnswer);
            // A batch of two calls and one notification gives an array of two responses.
            if (bAnswer) responses.append(response);
        }
        return responses.empty() ? std::string() : Write(responses);
    } catch (const std::exception&) {
        // Replaces the whole answer, including responses already gathered for a batch; the calls
        // behind those have still been carried out.
        return Write(Response(Json::Value(), RpcResult::Error(kInternalError, "Internal error")));
    }
}

std::string JsonRpcEndpoint::Notification(DownloadEvent event, DownloadId id) {
    Json::Value message(Json::objectValue);
    message["jsonrpc"] = "2.0";
    message["method"] = Aria2Methods::NotificationName(event);
    Json::Value gid(Json::objectValue);
    gid["gid"] = Gid::Format(id);
    // The missing params member starts as null, and append makes it an array holding this one
    // object.
    message["params"].append(gid);
    return Write(message);
}
