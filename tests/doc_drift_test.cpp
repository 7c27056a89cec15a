// The usage written by hand (README.md, the man page, the Windows manual and
// its README) against the program's own tables: each document names every
// option, Code and exit status that kcfgup has, and none that it lacks. The
// man page is read as groff renders it, which is also checked for words
// that its macros swallow.
#include "conversion_kinds.h"
#include "run_control.h"
#include "shell_posix.h"

#include "posix/stop_signals.h"
#include "windows/stop_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kcfgup::test {
namespace {

const fs::path source_dir = KCFGUP_SOURCE_DIR;

// The documents' exit statuses are written as numbers: the stops' are the
// shell's 128 + signal and, on Windows, the NTSTATUS as %ERRORLEVEL% shows it.
using Status = long long;

std::set<std::string> program_options()
{
    std::set<std::string> options;
    for (const RequestWord& word : request_words)
        options.emplace(word.text);
    for (const LongOptionWord& word : long_option_words)
        options.emplace(word.text);
    for (const ConversionKind& kind : conversion_kinds)
        options.insert(std::string("/") + kind.letter);
    options.insert(std::string("/") + executables_switch);
    return options;
}

std::set<int> printed_codes()
{
    std::set<int> codes;
    for (const std::int16_t value : outcome_values)
        if (carries_code(value))
            codes.insert(value);
    return codes;
}

std::set<Status> posix_stop_statuses()
{
    std::set<Status> statuses;
    for (const int signal_number : dos::host::stop_signals)
        statuses.insert(dos::host::shell_status_of(signal_number));
    return statuses;
}

Status windows_stop_status() { return static_cast<std::int32_t>(dos::host::control_c_exit); }

// --- Reading a document ------------------------------------------------------

enum class Format { markdown, text };

struct Paragraph {
    std::vector<std::string> lines;
    std::string joined; // the lines as one, blanks collapsed
};

struct Section {
    std::string title;
    std::vector<Paragraph> paragraphs;
};

std::string collapsed(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string without(std::string text, char drop)
{
    text.erase(std::remove(text.begin(), text.end(), drop), text.end());
    return text;
}

bool blank_line(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// A title in a text document stands at the margin in capitals.
bool text_title(const std::string& line)
{
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) != 0)
        return false;
    const auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
    const auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
    return std::none_of(line.begin(), line.end(), lower) && std::any_of(line.begin(), line.end(), upper);
}

// The README's sections on measuring and on the source tree are about
// bench/ and the build, whose options are not kcfgup's.
bool builders_section(const std::string& title) { return title == "Performance" || title == "Layout"; }

std::vector<Section> sections_of(const std::string& text, Format format)
{
    static const std::regex heading(R"(^(#{1,6})\s+(.*\S)\s*$)");
    std::vector<Section> sections(1);
    std::size_t skipped_below = 0; // the level of a builders' section being skipped, or 0
    std::istringstream in(text);
    Paragraph paragraph;
    const auto close_paragraph = [&] {
        if (!paragraph.lines.empty() && skipped_below == 0) {
            std::string all;
            for (const std::string& line : paragraph.lines)
                all.append(line).append(" ");
            paragraph.joined = collapsed(all);
            sections.back().paragraphs.push_back(paragraph);
        }
        paragraph = {};
    };
    for (std::string line; std::getline(in, line);) {
        line = without(line, '\r');
        std::smatch match;
        const bool markdown_heading = format == Format::markdown && std::regex_match(line, match, heading);
        if (markdown_heading || (format == Format::text && text_title(line))) {
            close_paragraph();
            const std::size_t level = markdown_heading ? match[1].length() : 1;
            const std::string title = markdown_heading ? match[2].str() : collapsed(line);
            if (skipped_below != 0 && level > skipped_below)
                continue;
            skipped_below = format == Format::markdown && builders_section(title) ? level : 0;
            sections.push_back({title, {}});
            continue;
        }
        if (blank_line(line))
            close_paragraph();
        else
            paragraph.lines.push_back(line);
    }
    close_paragraph();
    return sections;
}

// What a document names: each name with the first words that name it.
using Named = std::map<std::string, std::string>;

void note(Named& named, const std::string& name, const std::string& text, std::size_t at)
{
    if (named.count(name) != 0)
        return;
    const std::size_t from = at > 30 ? at - 30 : 0;
    named[name] = "\"" + text.substr(from, 130) + "\"";
}

void note_all(Named& named, const std::string& text, const std::regex& pattern, int group,
              std::string (*name_of)(const std::string&))
{
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        const std::string name = name_of((*it)[group].str());
        if (!name.empty())
            note(named, name, text, static_cast<std::size_t>(it->position(group)));
    }
}

// --- Options -----------------------------------------------------------------

bool names_kcfgup(std::string word)
{
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word.rfind(".\\", 0) == 0 || word.rfind("./", 0) == 0)
        word.erase(0, 2);
    if (word.size() > 4 && word.ends_with(".exe"))
        word.resize(word.size() - 4);
    return word == "kcfgup";
}

// A piece of code that starts with another program's name (cmake, bench/run,
// taskkill) holds that program's options; a shell's prompt is passed over.
bool other_programs_code(const std::string& code)
{
    std::istringstream words(code);
    std::string first;
    words >> first;
    if (first == "$" || first == "#" || (first.size() > 1 && first.back() == '>'))
        words >> first;
    if (first.empty() || first[0] == '-' || first[0] == '/')
        return false;
    return !names_kcfgup(first);
}

// The words of a paragraph that speak of kcfgup's own command line.
std::string kcfgup_words(const Paragraph& paragraph, Format format)
{
    if (format == Format::text)
        return paragraph.joined;
    std::string text;
    for (const std::string& line : paragraph.lines) {
        const bool code_line = line.rfind("    ", 0) == 0;
        if (!code_line || !other_programs_code(line))
            text.append(line).append(" ");
    }
    static const std::regex code_span("`([^`]*)`");
    std::string kept;
    std::size_t done = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), code_span); it != std::sregex_iterator(); ++it) {
        kept.append(text, done, static_cast<std::size_t>(it->position(0)) - done);
        kept.append(other_programs_code((*it)[1].str()) ? " " : (*it)[1].str());
        done = static_cast<std::size_t>(it->position(0) + it->length(0));
    }
    kept.append(text, done);
    return collapsed(kept);
}

std::string as_is(const std::string& word) { return word; }
std::string switch_name(const std::string& word)
{
    std::string name = word;
    name[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
    return name;
}

// Long options (--word) and DOS switches (/E, /?) as words of their own.
// A dash and one letter is too often another program's (bash -c, dpkg -i)
// to be called extra; the program's own, -h, is looked for by itself.
void note_options(Named& named, const std::string& text)
{
    // A word that a reason refuses ("--bogus: not an option") is an example.
    static const std::regex long_option(R"((^|[^\w-])(--[a-z][a-z0-9-]*[a-z0-9])(?![a-z0-9-]|: not an option))");
    static const std::regex dos_switch(R"((^|[\s(\[|"',])(/[A-Za-z?])(?=$|[^\w/\\.-]|\.(\s|$)))");
    note_all(named, text, long_option, 2, as_is);
    note_all(named, text, dos_switch, 2, switch_name);
}

bool names_dash_option(const std::string& text, const std::string& option)
{
    const std::regex word(R"((^|[\s(\[|"',]))" + option + R"((?=$|[^\w-]))");
    return std::regex_search(text, word);
}

// --- Codes -------------------------------------------------------------------

// A number that is not part of a longer one (32,768, 2.30).
const std::string number = R"((\d+)(?!\d|[.,]\d))";
const std::string number_list = R"(\d+(?!\d|[.,]\d)(?:(?:,\s*(?:and\s+|or\s+)?|\s+(?:and|or|to)\s+)\d+(?!\d|[.,]\d))*)";

void note_numbers(Named& named, const std::string& text, std::size_t at, const std::string& list)
{
    static const std::regex item(R"((\d+)(\s+to\s+(\d+))?)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
        const int first = std::stoi((*it)[1].str());
        const int last = (*it)[3].matched ? std::stoi((*it)[3].str()) : first;
        for (int code = first; code <= last && code < first + 100; ++code)
            note(named, std::to_string(code), text, at);
    }
}

// "Code 5", "codes 1 to 4", "Codes 7, 8 and 21", "Codes that ... are: 7, 8";
// an exit code is an exit status, not a Code.
void note_code_phrases(Named& named, const std::string& text)
{
    static const std::regex phrase(R"(\b[Cc]odes?\b(?:[^0-9.;:]*:)?\s*()" + number_list + ")");
    static const std::regex exit_before(R"([Ee]xit\s+$)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), phrase); it != std::sregex_iterator(); ++it) {
        const auto at = static_cast<std::size_t>(it->position(0));
        if (std::regex_search(text.substr(at > 8 ? at - 8 : 0, at > 8 ? 8 : at), exit_before))
            continue;
        note_numbers(named, text, at, (*it)[1].str());
    }
}

// A list of the codes with their meanings, opened by "The codes:" or by the
// outcome line "Code: n": each clause of the paragraph after it that opens
// with a number ("1: a read failed; 2: ...", "1 read failed, 2 ...").
void note_code_list(Named& named, const std::string& text)
{
    static const std::regex opener(R"(\b[Cc]odes:\s|\bCode:\s+[A-Za-z]\b)");
    static const std::regex clause(R"((?:^|[;,.]\s+))" + number + R"((?=:|\s+[A-Za-z(]))");
    std::smatch open;
    if (!std::regex_search(text, open, opener))
        return;
    const auto from = static_cast<std::size_t>(open.position(0) + open.length(0));
    const std::string rest = text.substr(from);
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), clause); it != std::sregex_iterator(); ++it)
        note(named, (*it)[1].str(), text, from + static_cast<std::size_t>(it->position(1)));
}

// --- Exit statuses -----------------------------------------------------------

bool exit_status_title(const std::string& title)
{
    static const std::regex words(R"(exit (status|codes?)|errorlevel)", std::regex::icase);
    return std::regex_search(title, words);
}

std::string decimal(const std::string& word) { return std::to_string(std::stoll(word)); }
std::string stop_number(const std::string& word)
{
    const Status value = std::stoll(word);
    return value > 128 || value < 0 ? std::to_string(value) : "";
}
std::string from_hex(const std::string& word)
{
    return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(std::stoull(word, nullptr, 16))));
}

// "exit status 1", "exits 1", "exit code 2", "status 0", anywhere.
void note_status_phrases(Named& named, const std::string& text)
{
    static const std::regex phrase(R"(\b(?:exit(?:s|\s+status|\s+code)?|status)\s+(-?)" + number + ")",
                                   std::regex::icase);
    note_all(named, text, phrase, 1, decimal);
}

// In the exit status section: the number that opens each item of its list,
// and the stops' statuses in its prose (numbers above 128 or below 0, and
// 0xC000013A as the negative number it is to a batch file).
void note_section_statuses(Named& named, const Paragraph& paragraph, Format format)
{
    static const std::regex markdown_item(R"(^\s*(?:[-*+]|\|)\s+`?(-?\d+)`?(?=[\s:.,|]|$))");
    static const std::regex text_item(R"(^\s+(-?\d+)(?=\s\s|$))");
    const std::regex& item = format == Format::markdown ? markdown_item : text_item;
    for (const std::string& line : paragraph.lines)
        note_all(named, line, item, 1, decimal);
    static const std::regex prose(R"((?:^|[\s(\[`])(-?)" + number + R"()(?=$|[\s)\],;:`]|\.(?!\d)))");
    static const std::regex hex(R"(\b0[xX]([0-9A-Fa-f]{1,8})\b)");
    note_all(named, paragraph.joined, prose, 1, stop_number);
    note_all(named, paragraph.joined, hex, 1, from_hex);
    note_status_phrases(named, paragraph.joined);
}

// --- The documents -----------------------------------------------------------

struct DocumentCase {
    std::string path; // in the source tree
    Format format;
    bool man_page;
    bool posix_stops;   // names the shell's statuses of the POSIX stops
    bool windows_stops; // names STATUS_CONTROL_C_EXIT
};

void PrintTo(const DocumentCase& document, std::ostream* out) { *out << document.path; }

std::string case_name(const testing::TestParamInfo<DocumentCase>& info)
{
    std::string name = info.param.path;
    for (char& c : name)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0)
            c = '_';
    return name;
}

const std::vector<DocumentCase> documents = {
    {"README.md", Format::markdown, false, true, true},
    {"man/kcfgup.1", Format::text, true, true, false},
    {"docs/windows/kcfgup.txt", Format::text, false, false, true},
    {"docs/windows/README.txt", Format::text, false, false, true},
};

// The page as groff lays it out, on lines long enough that no word is
// hyphenated; empty with the reason where groff is missing or fails.
struct Rendering {
    std::string text;
    std::string warnings;
    std::string why_not;
};

Rendering render_man_page(const std::string& options)
{
    Rendering rendering;
    if (!have_tool("groff")) {
        rendering.why_not = "groff is not installed (Debian's groff-base, which man-db needs)";
        return rendering;
    }
    Scratch side;
    const fs::path out = side.path / "page.txt";
    const fs::path errors = side.path / "warnings.txt";
    const Shell run = shell("groff -mdoc " + options + " " + quoted(source_dir / "man/kcfgup.1") + " >" +
                            quoted(out) + " 2>" + quoted(errors));
    if (run.status != 0) {
        rendering.why_not = "groff failed with status " + std::to_string(run.status) + ": " + run.output;
        return rendering;
    }
    rendering.text = text_of(out);
    rendering.warnings = text_of(errors);
    return rendering;
}

const std::string plain_wide = "-Tascii -P-cbou -rLL=20000n";

struct Reading {
    std::vector<Section> sections;
    Format format = Format::text;
    std::string why_not;
};

Reading read_document(const DocumentCase& document)
{
    if (!document.man_page)
        return {sections_of(text_of(source_dir / document.path), document.format), document.format, {}};
    const Rendering page = render_man_page(plain_wide);
    return {sections_of(page.text, Format::text), Format::text, page.why_not};
}

// Numbers in their order, then options.
bool before(const std::string& a, const std::string& b)
{
    const auto numeric = [](const std::string& name) { return std::regex_match(name, std::regex("-?[0-9]+")); };
    if (numeric(a) && numeric(b))
        return std::stoll(a) < std::stoll(b);
    return a < b;
}

std::string listed(const Named& named, const std::set<std::string>& names, const std::string& kind)
{
    std::vector<std::string> in_order(names.begin(), names.end());
    std::sort(in_order.begin(), in_order.end(), before);
    std::string text;
    for (const std::string& name : in_order)
        text.append("\n  ").append(kind).append(name).append(named.count(name) ? ": " + named.at(name) : "");
    return text;
}

// What a document must fix: what it names that kcfgup lacks, with the words
// that name it, and what it leaves out.
std::string drift(const std::string& document, const Named& named, const std::set<std::string>& allowed,
                  const Named& named_where_required, const std::set<std::string>& required, const std::string& kind,
                  const std::string& where)
{
    std::set<std::string> extra;
    std::set<std::string> missing;
    for (const auto& [name, words] : named)
        if (allowed.count(name) == 0)
            extra.insert(name);
    for (const std::string& name : required)
        if (named_where_required.count(name) == 0)
            missing.insert(name);
    std::string text;
    if (!extra.empty())
        text.append(document + " names what kcfgup does not have:" + listed(named, extra, kind) + "\n");
    if (!missing.empty())
        text.append(document + " leaves out" + where + ":" + listed({}, missing, kind) + "\n");
    return text;
}

template <typename T> std::set<std::string> as_names(const std::set<T>& values)
{
    std::set<std::string> names;
    for (const T& value : values)
        names.insert(std::to_string(value));
    return names;
}

class DocumentDrift : public testing::TestWithParam<DocumentCase> {
protected:
    void SetUp() override
    {
        reading = read_document(GetParam());
        if (!reading.why_not.empty())
            GTEST_SKIP() << "the man page is read as groff renders it, and " << reading.why_not;
    }
    Reading reading;
};

TEST_P(DocumentDrift, NamesTheOptionsOfTheCommandLine)
{
    Named named;
    std::string all;
    for (const Section& section : reading.sections)
        for (const Paragraph& paragraph : section.paragraphs) {
            const std::string words = kcfgup_words(paragraph, reading.format);
            note_options(named, words);
            all.append(words).append(" ");
        }
    const std::set<std::string> options = program_options();
    Named present = named;
    for (const std::string& option : options)
        if (option.size() == 2 && option[0] == '-' && names_dash_option(all, option))
            present[option] = "";
    EXPECT_EQ(drift(GetParam().path, named, options, present, options, "option ", ""), "");
}

TEST_P(DocumentDrift, NamesTheCodesThatLinesCarry)
{
    Named named;
    for (const Section& section : reading.sections)
        for (const Paragraph& paragraph : section.paragraphs) {
            const std::string text = without(paragraph.joined, '`');
            note_code_phrases(named, text);
            note_code_list(named, text);
        }
    const std::set<std::string> codes = as_names(printed_codes());
    EXPECT_EQ(drift(GetParam().path, named, codes, named, codes, "Code ", ""), "");
}

TEST_P(DocumentDrift, ListsTheExitStatuses)
{
    const DocumentCase& document = GetParam();
    Named anywhere;
    Named in_section;
    bool section_found = false;
    for (const Section& section : reading.sections) {
        const bool statuses_section = exit_status_title(section.title);
        section_found = section_found || statuses_section;
        for (const Paragraph& paragraph : section.paragraphs) {
            note_status_phrases(anywhere, without(paragraph.joined, '`'));
            if (statuses_section)
                note_section_statuses(in_section, paragraph, reading.format);
        }
    }
    ASSERT_TRUE(section_found) << document.path << " has no section titled Exit status (or Exit codes, ERRORLEVEL)";
    for (const auto& [status, words] : in_section)
        anywhere.emplace(status, words);

    std::set<Status> allowed(exit_statuses.begin(), exit_statuses.end());
    std::set<Status> required = allowed;
    const std::set<Status> posix = posix_stop_statuses();
    allowed.insert(posix.begin(), posix.end());
    if (document.posix_stops)
        required.insert(posix.begin(), posix.end());
    // A page for Linux may say what Windows gives; one for Windows names no
    // signal's status.
    allowed.insert(windows_stop_status());
    if (document.windows_stops)
        required.insert(windows_stop_status());
    if (!document.posix_stops)
        for (const Status status : posix)
            allowed.erase(status);
    EXPECT_EQ(drift(document.path, anywhere, as_names(allowed), in_section, as_names(required), "exit status ",
                    " in its exit status section"),
              "");
}

INSTANTIATE_TEST_SUITE_P(Documents, DocumentDrift, testing::ValuesIn(documents), case_name);

// The reading itself, on the phrasings the documents use: a Code that is
// read wrongly either hides a stale one or reports a false one.
TEST(DocumentReading, FindsCodesAndOptionsInTheirPhrasings)
{
    struct Row {
        std::string text;
        std::set<std::string> codes;
        std::set<std::string> options;
    };
    const std::vector<Row> rows = {
        {"would fail with Code 7: a KEF file has 510 to 32,767 bytes", {"7"}, {}},
        {"codes 7, 8, 21 and 23, a taken backup name", {"7", "8", "21", "23"}, {}},
        {"Codes that are known without a change are foreseen: 7, 8, 21 and 23, a taken", {"7", "8", "21", "23"}, {}},
        {"a file that fails here (codes 1 to 4) stays", {"1", "2", "3", "4"}, {}},
        {"1 with a Code (Code 8: 1); 0 earlier backups replaced", {"8"}, {}},
        {"and ends with exit code 2. With /i, the --restore", {}, {"/I", "--restore"}},
        {"The codes: 1 read failed, 2 write failed (also: 3 of them), 7 KEF file too short (or 32 KiB and over), "
         "8 voice file too short.",
         {"1", "2", "7", "8"},
         {}},
        {"not converted.  Code: n Nothing was converted.  1: a read failed; 7: a KEF file shorter than 510 bytes or "
         "of 32,768 bytes and more; 8: a voice file",
         {"1", "7", "8"},
         {}},
        {"`cmake --workflow --preset default`, `taskkill /f` and `bash -c 'x'` </dev/null", {}, {}},
        {"    $ kcfgup --dry-run komu /e", {}, {"--dry-run", "/E"}},
        {"`--restore --dry-run` shows it; kcfgup /? or c:\\komu\\*.kef", {}, {"--restore", "--dry-run", "/?"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::vector<Section> sections = sections_of(row.text, Format::markdown);
        ASSERT_EQ(sections.size(), 1U);
        ASSERT_EQ(sections[0].paragraphs.size(), 1U);
        const Paragraph& paragraph = sections[0].paragraphs[0];
        Named codes;
        note_code_phrases(codes, without(paragraph.joined, '`'));
        note_code_list(codes, without(paragraph.joined, '`'));
        Named options;
        note_options(options, kcfgup_words(paragraph, Format::markdown));
        std::set<std::string> codes_read;
        for (const auto& [code, words] : codes)
            codes_read.insert(code);
        std::set<std::string> options_read;
        for (const auto& [option, words] : options)
            options_read.insert(option);
        EXPECT_EQ(codes_read, row.codes);
        EXPECT_EQ(options_read, row.options);
    }
}

// --- The man page as man shows it ---------------------------------------------

// mdoc takes a word that is one of its macros' names (No, Ns, Pa) for the
// macro, and the word is gone from the page; an unknown macro or escape
// loses its whole line, which groff's warnings say.
TEST(ManPage, RendersEveryWordAndNamesTheProgram)
{
    const Rendering page = render_man_page("-Tutf8 -P-cbou -ww -rLL=20000n");
    if (!page.why_not.empty())
        GTEST_SKIP() << page.why_not;
    EXPECT_EQ(page.warnings, "");
    const std::string text = collapsed(page.text);
    EXPECT_NE(text.find("kcfgup: standard output: No space left on device"), std::string::npos)
        << "the exit status 1 example lost a word: "
        << text.substr(std::min(text.find(" left on device") - 30, text.size()), 60);

    std::istringstream lines(page.text);
    std::string footer;
    for (std::string line; std::getline(lines, line);)
        if (!blank_line(line))
            footer = collapsed(line);
    EXPECT_EQ(footer.find("BSD"), std::string::npos) << footer;
    EXPECT_EQ(footer.rfind("kcfgup", 0), 0U) << "the footer names the system, from .Os: " << footer;
}

} // namespace
} // namespace kcfgup::test
