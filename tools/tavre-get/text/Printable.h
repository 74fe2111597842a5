// Text from servers (reason phrases, names, header values) is data: before it reaches a
// terminal or a JSON reader, its control characters become visible escapes, so no
// escape sequence of a server can move the cursor, retitle a window or forge a line.
#pragma once
#include <string>

class Printable {
public:
    // C0 controls, DEL and the C1 controls (U+0080 to U+009F) as "\x1b" or "\u009b";
    // a line break stays when bKeepLineBreaks. Everything else as it is.
    static std::string Of(const std::string& text, bool bKeepLineBreaks = false);
};
