// --help, the man page and the bash completion say the same: every option of --help is in
// both, with its description in the man page word for word, and so are the exit statuses.
#include "CliTestUtil.h"
#include "cli/CommandLine.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#ifndef TAVRE_GET_SOURCE_DIR
#error TAVRE_GET_SOURCE_DIR must name tools/tavre-get
#endif

namespace {

// Takes the text of --help apart into option entries and exit status lines, then looks for them in
// the source of the man page, and for the option names in the bash completion too. Help and man
// page both pass through Collapsed, which turns each run of blanks and line breaks into one space
// and drops leading ones, so only the words and their order count, not where lines are wrapped.
std::string Collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool bSpace = c == ' ' || c == '\n' || c == '\t';
        if (bSpace && (out.empty() || out.back() == ' ')) continue;
        out += bSpace ? ' ' : c;
    }
    return out;
}

// The man page as text: escapes and font changes gone, white space collapsed.
std::string ManText() {
    std::string text = cli_test::ReadFile(std::string(TAVRE_GET_SOURCE_DIR) + "/tavre-get.1");
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    // An option written as \-\-dir in the source becomes --dir, the form in which HelpEntries
    // returns it.
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return Collapsed(text);
}

struct HelpEntry {
    std::vector<std::string> names;  // "-d", "--dir"
    std::string description;
};

// The option lines of --help: "  -d, --dir DIR        download folder ...", continued
// by lines indented further.
std::vector<HelpEntry> HelpEntries(const std::string& help, std::vector<std::string>& exitLines) {
    std::vector<HelpEntry> entries;
    std::istringstream in(help);
    std::string line;
    bool bExit = false;
    while (std::getline(in, line)) {
        // The flag is not reset, so from this heading to the end of the text indented lines count
        // as exit status lines and not as options.
        if (line.rfind("exit status:", 0) == 0) bExit = true;
        if (bExit) {
            if (line.rfind("  ", 0) == 0) exitLines.push_back(Collapsed(line.substr(2)));
            continue;
        }
        if (line.rfind("  -", 0) == 0) {
            HelpEntry e;
            // The search starts behind the indentation, so the first double space found is the gap
            // before the description. In "  -d, --dir DIR        download folder" the signature is
            // "-d, --dir DIR".
            const size_t gap = line.find("  ", 2);
            const std::string signature = line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
            // A name has to open the signature or follow a space or a comma, so a hyphen within a
            // word starts no name. The second group holds the name without that separator.
            static const std::regex name(R"((^|[ ,])(--?[a-zA-Z][a-z-]*))");
            for (std::sregex_iterator it(signature.begin(), signature.end(), name), end; it != end; ++it)
                e.names.push_back((*it)[2]);
            if (gap != std::string::npos) e.description = line.substr(gap);
            entries.push_back(e);
        } else if (line.rfind("        ", 0) == 0 && !entries.empty()) {
            entries.back().description += " " + line;
        }
    }
    // Collapsing waits until here because the continuation lines were appended with their
    // indentation.
    for (HelpEntry& e : entries) e.description = Collapsed(e.description.substr(e.description.find_first_not_of(' ')));
    return entries;
}

bool HasOption(const std::string& text, const std::string& option) {
    // Neither a letter nor a hyphen may touch the option on either side. So "-d" is not found
    // inside "--dir", nor "--limit" inside "--limit-rate".
    const std::regex word("(^|[^a-zA-Z-])" + std::regex_replace(option, std::regex("-"), "\\-") + "([^a-zA-Z-]|$)");
    return std::regex_search(text, word);
}

TEST(TavreGetDocumentation, HelpManPageAndCompletionNameTheSameOptionsInTheSameWords) {
    const std::string man = ManText();
    const std::string completion =
        cli_test::ReadFile(std::string(TAVRE_GET_SOURCE_DIR) + "/tavre-get.bash-completion");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(completion.empty());
    std::vector<std::string> exitLines;
    const std::vector<HelpEntry> entries = HelpEntries(CommandLine::HelpText(), exitLines);
    // With an empty list the loop below would pass without comparing anything; the lower bound
    // rules that out.
    ASSERT_GE(entries.size(), 20u);
    for (const HelpEntry& e : entries) {
        ASSERT_FALSE(e.names.empty());
        SCOPED_TRACE(e.names.back());
        for (const std::string& name : e.names) {
            EXPECT_TRUE(HasOption(man, name)) << name << " is not in the man page";
            EXPECT_TRUE(HasOption(completion, name)) << name << " is not in the completion";
        }
        EXPECT_NE(man.find(e.description), std::string::npos) << "the man page does not say: " << e.description;
    }
    ASSERT_GE(exitLines.size(), 6u);
    for (const std::string& line : exitLines) {
        SCOPED_TRACE(line);
        const size_t space = line.find(' ');
        const std::string code = line.substr(0, space);
        // A line that starts with a code is expected in the man page as the macro .B, the code and
        // the text. ManText leaves macros in place and turns the line break after the code into a
        // space, so the three can be matched as one string. Other lines have to appear as they
        // are.
        if (std::isdigit(static_cast<unsigned char>(code[0])))
            EXPECT_NE(man.find(".B " + code + " " + line.substr(space + 1)), std::string::npos);
        else
            EXPECT_NE(man.find(line), std::string::npos);
    }
}

} // namespace
