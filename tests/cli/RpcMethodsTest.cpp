// The daemon's JSON-RPC layer over a fake controller: the envelope and its error objects,
// the secret, the methods' parameters and result shapes, and where a download may go.
#include "FakeDownloadControl.h"
#include "rpc/Gid.h"
#include "rpc/JsonRpcEndpoint.h"
#include "rpc/Secret.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

class RpcTest : public ::testing::Test {
protected:
    explicit RpcTest(const std::string& secret = "") : m_methods(m_control, RpcPaths(m_root.path(), false), "1.2.3", "ab12"),
                                                       m_endpoint(m_methods, Secret(secret)) {}

    // The answer to a call of method with params (a JSON array's text).
    Json::Value Call(const std::string& method, const std::string& params = "[]") {
        return ParseJson(m_endpoint.Handle(R"({"jsonrpc":"2.0","id":"q","method":")" + method + R"(","params":)" +
                                           params + "}"));
    }
    Json::Value Result(const std::string& method, const std::string& params = "[]") {
        const Json::Value answer = Call(method, params);
        EXPECT_TRUE(answer.isMember("result")) << answer.toStyledString();
        return answer["result"];
    }

    TempDir m_root;
    FakeDownloadControl m_control;
    Aria2Methods m_methods;
    JsonRpcEndpoint m_endpoint;
};

class RpcSecretTest : public RpcTest {
protected:
    RpcSecretTest() : RpcTest("s3cret") {}
};

TEST_F(RpcTest, MalformedRequestsGetTheStandardErrorObjects) {
    struct Case {
        std::string text;
        int code;
    } const cases[] = {
        {"", -32700},
        {"{", -32700},
        {"not json", -32700},
        {R"({"id":1,"method":"aria2.getVersion"} trailing)", -32700},
        {R"({"id":1,"id":2,"method":"aria2.getVersion"})", -32700},
        {std::string(10000, '['), -32700},
        {"42", -32600},
        {"[]", -32600},
        {R"({"id":1})", -32600},
        {R"({"id":1,"method":7})", -32600},
        {R"({"id":{},"method":"aria2.getVersion"})", -32600},
        {R"({"id":1,"method":"aria2.getVersion","params":{}})", -32600},
        {R"({"jsonrpc":"1.0","id":1,"method":"aria2.getVersion"})", -32600},
        {R"({"id":1,"method":"aria2.addTorrent","params":[]})", -32601},
        {R"({"id":1,"method":"aria2.tellStatus","params":[5]})", -32602},
        {R"({"id":1,"method":"aria2.addUri","params":["http://127.0.0.1/a"]})", -32602},
        {R"({"id":1,"method":"aria2.addUri","params":[[1]]})", -32602},
        {R"({"id":1,"method":"aria2.addUri","params":[["http://127.0.0.1/a"],[]]})", -32602},
        {R"({"id":1,"method":"aria2.tellWaiting","params":["0",1]})", -32602},
        {R"({"id":1,"method":"aria2.tellStatus","params":["0000000000000001",7]})", -32602},
        {R"({"id":1,"method":"aria2.tellStatus","params":["0000000000000001",[7]]})", -32602},
        {R"({"id":1,"method":"aria2.addUri","params":[["http://127.0.0.1/a"],{"dir":[]}]})", -32602},
        {R"({"id":1,"method":"system.multicall","params":[{}]})", -32602},
        {R"({"id":1,"method":"aria2.tellStatus","params":["zz"]})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const Json::Value answer = ParseJson(m_endpoint.Handle(c.text));
        ASSERT_TRUE(answer.isObject());
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["error"]["code"].asInt(), c.code);
        EXPECT_TRUE(answer["error"]["message"].isString());
    }
}

TEST_F(RpcTest, BatchesAnswerEachRequestAndNotificationsNothing) {
    const Json::Value answers = ParseJson(m_endpoint.Handle(
        R"([{"id":1,"method":"aria2.getVersion"},{"method":"aria2.pauseAll"},5,{"id":"x","method":"nope"}])"));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[0]["result"]["version"], "1.2.3");
    EXPECT_EQ(answers[1]["error"]["code"], -32600);
    EXPECT_EQ(answers[2]["id"], "x");
    EXPECT_EQ(answers[2]["error"]["code"], -32601);
    EXPECT_EQ(m_endpoint.Handle(R"({"jsonrpc":"2.0","method":"aria2.pauseAll"})"), "");
}

TEST_F(RpcSecretTest, EveryCallNeedsTheToken) {
    struct Case {
        const char* method;
        const char* params;
        bool bOk;
    } const cases[] = {
        {"aria2.getVersion", R"(["token:s3cret"])", true},
        {"aria2.getVersion", "[]", false},
        {"aria2.getVersion", R"(["token:s3cre"])", false},
        {"aria2.getVersion", R"(["token:s3cret!"])", false},
        {"aria2.getVersion", R"(["token:"])", false},
        {"aria2.getVersion", R"(["s3cret"])", false},
        {"aria2.tellActive", R"(["token:S3CRET"])", false},
        {"aria2.tellActive", R"(["token:s3cret",["gid"]])", true},
        {"system.listMethods", "[]", true},
        {"system.listNotifications", R"(["token:wrong"])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const Json::Value answer = Call(c.method, c.params);
        EXPECT_EQ(answer.isMember("result"), c.bOk) << answer.toStyledString();
        if (!c.bOk) {
            EXPECT_EQ(answer["error"]["message"], "Unauthorized");
        }
    }
}

TEST_F(RpcSecretTest, MulticallChecksTheTokenOfEachCall) {
    const Json::Value result = Result("system.multicall", R"([[
        {"methodName":"aria2.getVersion","params":["token:s3cret"]},
        {"methodName":"aria2.getVersion","params":["token:guess"]},
        {"methodName":"aria2.addUri","params":[["http://127.0.0.1/x"]]},
        {"methodName":"system.multicall","params":[[]]},
        {"methodName":"aria2.nope","params":["token:s3cret"]}]])");
    ASSERT_EQ(result.size(), 5u);
    EXPECT_EQ(result[0][0]["version"], "1.2.3");
    EXPECT_EQ(result[1]["message"], "Unauthorized");
    EXPECT_EQ(result[2]["message"], "Unauthorized");
    EXPECT_EQ(result[3]["code"], 1);
    EXPECT_EQ(result[4]["code"], -32601);
    EXPECT_TRUE(m_control.added.empty());
}

TEST(RpcSecret, MatchesOnlyTheWholeSecret) {
    const Secret secret("abc");
    EXPECT_TRUE(secret.Matches("abc"));
    for (const char* guess : {"", "ab", "abcd", "abd", "ABC", "xbc"}) EXPECT_FALSE(secret.Matches(guess)) << guess;
    EXPECT_FALSE(Secret("").Matches(""));
}

TEST(RpcGid, SixteenHexDigitsBothWays) {
    EXPECT_EQ(Gid::Format(0x2089b05ecca3d829ull), "2089b05ecca3d829");
    EXPECT_EQ(Gid::Format(1), "0000000000000001");
    DownloadId id = 0;
    EXPECT_TRUE(Gid::Parse("2089B05ECCA3D829", id));
    EXPECT_EQ(id, 0x2089b05ecca3d829ull);
    for (const char* bad : {"", "0", "0000000000000000", "12345678901234567", "xyz", "12 3"})
        EXPECT_FALSE(Gid::Parse(bad, id)) << bad;
}

TEST_F(RpcTest, AddUriTakesTheOptionsFrontEndsSend) {
    const std::string gid = Result("aria2.addUri", R"([["http://127.0.0.1/a.iso","http://127.0.0.2/a.iso"],
        {"dir":"sub","out":"b/c.iso","checksum":"SHA-256=)" + std::string(64, 'A') +
                                                       R"(","split":"8","max-connection-per-server":"4"}])")
                                .asString();
    EXPECT_EQ(gid.size(), 16u);
    ASSERT_EQ(m_control.added.size(), 1u);
    const DownloadSpec& spec = m_control.added[0];
    EXPECT_EQ(spec.uris.size(), 2u);
    EXPECT_EQ(spec.dir, m_root.path() + "/sub");
    EXPECT_EQ(spec.out, "b/c.iso");
    EXPECT_EQ(spec.checksum, "sha-256=" + std::string(64, 'a'));
    EXPECT_EQ(spec.nConnections, 4u);
    EXPECT_FALSE(spec.bPaused);

    Result("aria2.addUri", R"([["http://127.0.0.1/b"],{"split":16,"pause":"true"},0])");
    EXPECT_EQ(m_control.added.at(1).nConnections, 16u);
    EXPECT_TRUE(m_control.added.at(1).bPaused);
    EXPECT_EQ(m_control.added.at(1).dir, m_root.path());
}

TEST_F(RpcTest, AddUriRefusesWhatWouldLeaveTheDownloadFolder) {
    std::filesystem::create_symlink("/", m_root.path() + "/escape");
    const std::string cases[] = {
        R"({"dir":"/etc"})",
        R"({"dir":".."})",
        R"({"dir":"a/../../b"})",
        R"({"dir":"escape/tmp"})",
        R"({"out":"../x"})",
        R"({"out":"/etc/passwd"})",
        R"({"out":"a/../../x"})",
        R"({"out":"escape/x"})",
        R"({"dir":"sub","out":"../../x"})",
        R"({"split":"0"})",
        R"({"split":"101"})",
        R"({"checksum":"crc32=00"})",
        R"({"header":"Cookie: x"})",
        R"({"pause":"maybe"})",
    };
    for (const std::string& options : cases) {
        SCOPED_TRACE(options);
        const Json::Value answer = Call("aria2.addUri", R"([["http://127.0.0.1/a"],)" + options + "]");
        EXPECT_EQ(answer["error"]["code"], 1) << answer.toStyledString();
    }
    EXPECT_TRUE(m_control.added.empty());
    // The controller's own refusal comes back in words.
    EXPECT_EQ(Call("aria2.addUri", R"([["ftp://127.0.0.1/a"]])")["error"]["message"], "not an HTTP or HTTPS URL");
}

TEST(RpcPathsTest, AnyFolderWhenAllowed) {
    TempDir root;
    const RpcPaths paths(root.path(), true);
    std::string folder, error;
    EXPECT_TRUE(paths.Folder("/var/tmp/", folder, error));
    EXPECT_EQ(folder, "/var/tmp");
    EXPECT_TRUE(paths.Name(folder, "x/y", error));
    EXPECT_FALSE(paths.Name(folder, "../y", error));
}

TEST_F(RpcTest, TellStatusGivesTheFieldsAsStrings) {
    DownloadInfo& d = m_control.Put(0xabc, DownloadState::Active);
    d.nTotalLength = 10 << 20;
    d.nCompletedLength = 5 << 20;
    d.nDownloadSpeed = 1234;
    d.nConnections = 3;
    d.path = "/data/f.iso";
    const Json::Value s = Result("aria2.tellStatus", R"(["0000000000000abc"])");
    EXPECT_EQ(s["gid"], "0000000000000abc");
    EXPECT_EQ(s["status"], "active");
    EXPECT_EQ(s["totalLength"], "10485760");
    EXPECT_EQ(s["completedLength"], "5242880");
    EXPECT_EQ(s["downloadSpeed"], "1234");
    EXPECT_EQ(s["uploadSpeed"], "0");
    EXPECT_EQ(s["connections"], "3");
    EXPECT_EQ(s["numPieces"], "3");
    EXPECT_EQ(s["pieceLength"], "4194304");
    EXPECT_EQ(s["bitfield"], "80");
    EXPECT_EQ(s["dir"], "/data");
    EXPECT_EQ(s["files"][0]["path"], "/data/f.iso");
    EXPECT_EQ(s["files"][0]["uris"][0]["uri"], "http://127.0.0.1/f2748");
    EXPECT_FALSE(s.isMember("errorCode"));

    const Json::Value picked = Result("aria2.tellStatus", R"(["abc",["status","gid","nosuchkey"]])");
    EXPECT_EQ(picked.getMemberNames(), (std::vector<std::string>{"gid", "status"}));
    EXPECT_EQ(Call("aria2.tellStatus", R"(["abd"])")["error"]["message"], "GID 0000000000000abd is not found");
}

TEST_F(RpcTest, FailedDownloadsCarryTheInterfacesErrorCodes) {
    struct Case {
        int nExit;
        const char* message;
        const char* code;
    } const cases[] = {
        {3, "SHA-256 mismatch", "32"}, {4, "disk full", "9"},          {4, "cannot write", "17"},
        {1, "HTTP 404 Not Found", "3"}, {1, "HTTP 403 Forbidden", "24"}, {1, "connection refused", "1"},
    };
    DownloadId id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        DownloadInfo& d = m_control.Put(id, DownloadState::Error);
        d.nExitCode = c.nExit;
        d.errorMessage = c.message;
        const Json::Value s = Result("aria2.tellStatus", "[\"" + Gid::Format(id++) + "\"]");
        EXPECT_EQ(s["status"], "error");
        EXPECT_EQ(s["errorCode"], c.code);
        EXPECT_EQ(s["errorMessage"], c.message);
    }
}

TEST_F(RpcTest, ListsSplitByStateWithTheirWindows) {
    m_control.Put(1, DownloadState::Active);
    for (DownloadId id = 2; id <= 4; ++id) m_control.Put(id, DownloadState::Waiting);
    m_control.Put(5, DownloadState::Paused);
    m_control.Put(6, DownloadState::Complete);
    m_control.Put(7, DownloadState::Error);
    m_control.Put(8, DownloadState::Removed);
    auto gids = [](const Json::Value& list) {
        std::string out;
        for (const Json::Value& s : list) out += s["gid"].asString().back();
        return out;
    };
    EXPECT_EQ(gids(Result("aria2.tellActive")), "1");
    struct Case {
        const char* method;
        const char* params;
        const char* gids;
    } const cases[] = {
        {"aria2.tellWaiting", "[0,100]", "2345"}, {"aria2.tellWaiting", "[1,2]", "34"},
        {"aria2.tellWaiting", "[-1,2]", "54"},    {"aria2.tellWaiting", "[9,2]", ""},
        {"aria2.tellWaiting", "[0,0]", ""},       {"aria2.tellStopped", "[0,10,[\"gid\"]]", "678"},
        {"aria2.tellStopped", "[-1,10]", "876"},  {"aria2.tellStopped", "[-5,10]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + c.params);
        EXPECT_EQ(gids(Result(c.method, c.params)), c.gids);
    }
    const Json::Value stat = Result("aria2.getGlobalStat");
    EXPECT_EQ(stat["numActive"], "1");
    EXPECT_EQ(stat["numWaiting"], "4");
    EXPECT_EQ(stat["numStopped"], "3");
    Result("aria2.removeDownloadResult", R"(["6"])");
    EXPECT_EQ(Call("aria2.removeDownloadResult", R"(["1"])")["error"]["code"], 1);
    Result("aria2.purgeDownloadResult");
    EXPECT_EQ(gids(Result("aria2.tellStopped", "[0,10]")), "");
}

TEST_F(RpcTest, PauseUnpauseAndRemoveFollowTheState) {
    m_control.Put(1, DownloadState::Active);
    m_control.Put(2, DownloadState::Complete);
    EXPECT_EQ(Result("aria2.pause", R"(["1"])"), "0000000000000001");
    EXPECT_EQ(Call("aria2.pause", R"(["1"])")["error"]["code"], 1);  // paused already
    EXPECT_EQ(Result("aria2.unpause", R"(["1"])"), "0000000000000001");
    EXPECT_EQ(Call("aria2.unpause", R"(["1"])")["error"]["code"], 1);
    EXPECT_EQ(Result("aria2.forcePause", R"(["1"])"), "0000000000000001");
    EXPECT_EQ(Result("aria2.forceRemove", R"(["1"])"), "0000000000000001");
    EXPECT_EQ(Result("aria2.tellStatus", R"(["1",["status"]])")["status"], "removed");
    EXPECT_EQ(Call("aria2.remove", R"(["2"])")["error"]["code"], 1);
    EXPECT_EQ(Call("aria2.pause", R"(["2"])")["error"]["code"], 1);
    m_control.Put(3, DownloadState::Waiting);
    EXPECT_EQ(Result("aria2.pauseAll"), "OK");
    EXPECT_EQ(Result("aria2.tellStatus", R"(["3",["status"]])")["status"], "paused");
    EXPECT_EQ(Result("aria2.unpauseAll"), "OK");
    EXPECT_EQ(Result("aria2.tellStatus", R"(["3",["status"]])")["status"], "waiting");
}

TEST_F(RpcTest, OptionsReadAndChange) {
    m_control.Put(1, DownloadState::Active).nParts = 10;
    EXPECT_EQ(Result("aria2.getOption", R"(["1"])")["split"], "10");
    EXPECT_EQ(Result("aria2.changeOption", R"(["1",{"split":"4"}])"), "OK");
    EXPECT_EQ(m_control.parts[1], 4u);
    EXPECT_EQ(Call("aria2.changeOption", R"(["1",{"dir":"/tmp"}])")["error"]["code"], 1);

    EXPECT_EQ(Result("aria2.changeGlobalOption", R"([{"max-concurrent-downloads":"3","max-overall-download-limit":"2M"}])"),
              "OK");
    EXPECT_EQ(m_control.settings.nMaxConcurrent, 3u);
    EXPECT_EQ(m_control.settings.u64RateLimit, 2u << 20);
    const Json::Value global = Result("aria2.getGlobalOption");
    EXPECT_EQ(global["max-concurrent-downloads"], "3");
    EXPECT_EQ(global["max-overall-download-limit"], "2097152");
    EXPECT_EQ(global["dir"], m_root.path());
    for (const char* bad : {R"([{"max-concurrent-downloads":"0"}])", R"([{"max-overall-download-limit":"fast"}])",
                            R"([{"rpc-secret":"x"}])"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Call("aria2.changeGlobalOption", bad)["error"]["code"], 1);
    }
    EXPECT_EQ(m_control.settings.nMaxConcurrent, 3u);
}

TEST_F(RpcTest, SessionVersionAndShutdown) {
    EXPECT_EQ(Result("aria2.getSessionInfo")["sessionId"], "ab12");
    EXPECT_EQ(Result("aria2.saveSession"), "OK");
    EXPECT_EQ(m_control.nSaves, 1);
    EXPECT_EQ(Result("system.listNotifications").size(), 5u);
    const Json::Value methods = Result("system.listMethods");
    EXPECT_EQ(methods.size(), Aria2Methods::MethodNames().size());
    EXPECT_EQ(Result("aria2.forceShutdown"), "OK");
    EXPECT_TRUE(m_control.bForcedShutdown);
}

TEST(RpcNotification, NamesTheEventAndTheGid) {
    const Json::Value n = ParseJson(JsonRpcEndpoint::Notification(DownloadEvent::Complete, 0x2a));
    EXPECT_EQ(n["jsonrpc"], "2.0");
    EXPECT_EQ(n["method"], "aria2.onDownloadComplete");
    EXPECT_EQ(n["params"][0]["gid"], "000000000000002a");
    EXPECT_FALSE(n.isMember("id"));
    EXPECT_EQ(ParseJson(JsonRpcEndpoint::Notification(DownloadEvent::Error, 1))["method"], "aria2.onDownloadError");
}

} // namespace
