// tavre-get: downloads URLs through the tavre engine. See TavreGetApp.
#include "TavreGetApp.h"

int main(int argc, char** argv) { return TavreGetApp::Run(argc, argv); }
