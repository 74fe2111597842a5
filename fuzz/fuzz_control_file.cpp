// The files tavre-get reads back as its own: a control file beside a download and a
// session file, both of which anyone who can write in the folder may have crafted. Any
// text must be refused or planned, never a crash, a hang or a write outside the folder;
// what a plan loads is a list of as many tasks as it counts, and a tagged list carries
// its request back. "@DIR@" in an input stands for the download folder.
#include "run/TargetNames.h"
#include "session/ControlFile.h"
#include "session/ControlFileSet.h"
#include "session/SessionTasks.h"
#include "session/TaskListText.h"

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string& Folder() {
    static const std::string s_folder = [] {
        const char* pszTmp = std::getenv("TMPDIR");
        std::string strTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/tavre-get-fuzz-XXXXXX";
        if (mkdtemp(&strTemplate[0]) == nullptr) std::abort();
        return strTemplate;
    }();
    return s_folder;
}

// Every name in the folder goes; a folder there means something was made that should not be.
void Clear(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) std::abort();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        if (::unlink((folder + "/" + name).c_str()) != 0) {
            std::fprintf(stderr, "cannot remove %s from the folder\n", name.c_str());
            std::abort();
        }
    }
}

std::string WithFolder(std::string text, const std::string& folder) {
    static const std::string kMark = "@DIR@";
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + folder.size()))
        text.replace(at, kMark.size(), folder);
    return text;
}

void WriteOwn(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
}

void CheckLoad(const std::string& loadText, size_t nLoad, const char* what) {
    if (TaskListText::CountTasks(loadText) != nLoad) {
        std::fprintf(stderr, "the %s plan loads %zu tasks but counts %zu:\n%s", what,
                     TaskListText::CountTasks(loadText), nLoad, loadText.c_str());
        std::abort();
    }
}

void SessionReader(const std::string& text, const std::string& folder) {
    Json::Value root;
    std::string error;
    if (!TaskListText::NormalizeValue(text, root, error)) return;
    TargetNames names(false);
    SessionPlan plan;
    if (SessionTasks::Prepare(root, {folder}, names, plan, error) == SessionVerdict::Ok)
        CheckLoad(plan.loadText, plan.nLoad, "session");
}

void ControlReader(const std::string& text, const std::string& folder) {
    Clear(folder);
    WriteOwn(folder + "/f.bin" + ControlFile::kSuffix, text);
    const std::vector<DownloadRequest> requests = {{"http://127.0.0.1:9/f.bin", "", "", ""},
                                                   {"http://127.0.0.1:9/f.bin", "f.bin", "", "sha-1=00"}};
    ControlFileSet set;
    ControlResume resume;
    TargetNames names(false);
    std::string error;
    if (set.Prepare(folder, requests, names, resume, error) == ControlVerdict::Ok) {
        CheckLoad(resume.loadText, resume.nLoad, "control file");
        if (resume.nLoad > 1 || resume.remaining.size() + resume.nLoad != requests.size()) {
            std::fprintf(stderr, "one control file continues %zu downloads, %zu remain\n", resume.nLoad,
                         resume.remaining.size());
            std::abort();
        }
    }
    set.ReleaseAll();
    Clear(folder);
}

void TagsRoundTrip(const std::string& text) {
    const DownloadRequest request{"http://127.0.0.1:9/x", "x.bin", "", "sha-256=ab"};
    Json::Value root;
    std::string error;
    if (!TaskListText::Parse(ControlFile::Tagged(text, request), root, error) || !root.isArray()) return;
    for (const Json::Value& task : root) {
        if (!task.isObject()) continue;
        DownloadRequest back;
        if (!ControlFile::RequestOf(task, back) || back.url != request.url || back.output != request.output ||
            back.checksum != request.checksum) {
            std::fprintf(stderr, "a tagged task does not carry its request back\n");
            std::abort();
        }
    }
    const std::string print = ControlFile::Fingerprint(text);
    if (ControlFile::Fingerprint(print) != print) {
        std::fprintf(stderr, "a fingerprint changes when taken again\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::string& folder = Folder();
    const std::string text = WithFolder(std::string(reinterpret_cast<const char*>(pData), cbData), folder);
    SessionReader(text, folder);
    ControlReader(text, folder);
    TagsRoundTrip(text);
    return 0;
}
