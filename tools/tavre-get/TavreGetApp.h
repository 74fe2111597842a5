// tavre-get's main: the command line, the folders, then a download run or the demo.
#pragma once

class TavreGetApp {
public:
    static int Run(int argc, char** argv);
};
