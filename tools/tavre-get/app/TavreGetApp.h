// tavre-get's main: the command line, the folders, then a download run or the demo.
#pragma once
#include <string>
#include <vector>

class TavreGetApp {
public:
    // args: the arguments after the program name, in UTF-8.
    static int Run(const std::vector<std::string>& args);
};
