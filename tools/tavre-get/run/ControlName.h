// The name of a download's control file (NAME.tavre beside the target NAME). Name rules
// need it below the control files themselves (session/ControlFile).
#pragma once
#include <cstring>
#include <string>

struct ControlName {
    static constexpr const char* kSuffix = ".tavre";

    static std::string NameFor(const std::string& targetName) { return targetName + kSuffix; }
    // The target name of a control file's name; empty when it is not one.
    static std::string TargetOf(const std::string& controlName) {
        const size_t n = std::strlen(kSuffix);
        if (controlName.size() <= n || controlName.compare(controlName.size() - n, n, kSuffix) != 0)
            return std::string();
        return controlName.substr(0, controlName.size() - n);
    }
};
