/*
 * Helpers that set up files for end-to-end tests, read back what a run left behind, and build the
 * exact text a run is expected to print. The expected summary can be derived from the run's own
 * screen: counts_of_lines tallies the result lines into an OutcomeCounts, and summary_of words
 * that tally as it should appear on standard error. The tally leaves backups_replaced untouched,
 * so a caller that expects replaced backups sets it before calling summary_of. Directory contents
 * are compared through listing, which turns a tree into names mapped to text.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace kcfgup::test {

void write_file(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::string_view text) { write_file(path, as_bytes(text)); }

Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file that cannot be opened reads as empty text here, without an error; calls_of_a_run depends
// on that for its zero.
std::string text_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drops a carriage return only where a line feed follows directly, so "a\r\r\n" becomes "a\r\n"
// and a lone or final one stays. The text is compacted in place: kept never passes at, so the
// character looked at ahead has not been overwritten yet.
std::string with_lf(std::string text)
{
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (text[at] != '\r' || at + 1 == text.size() || text[at + 1] != '\n')
            text[kept++] = text[at];
    text.resize(kept);
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string as_listed(std::string name)
{
    // Read once, at the first call; changing the variable later in the same process has no effect.
    static const bool fold = std::getenv("KCFGUP_TEST_FOLD_NAMES") != nullptr;
    if (fold)
        for (char& c : name)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    return name;
}

Listing as_listed(const Listing& files)
{
    Listing listed;
    // Names that become equal once folded share one entry, and the later content wins.
    for (const auto& [name, content] : files)
        listed[as_listed(name)] = content;
    return listed;
}

namespace {

// A listed file that cannot be opened is a failure of the test's own, not
// an empty file: under Wine, a server out of descriptors refuses the open.
Bytes read_listed(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string() + " to list it");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

Listing listing(const fs::path& dir)
{
    Listing entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = as_listed(entry.path().lexically_relative(dir).string());
        // The link test has to come first: the directory and fifo tests follow a link and would
        // describe its target instead.
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "<dir>";
        else if (entry.is_fifo())
            entries[name] = "<fifo>";
        else
            entries[name] = as_string(read_listed(entry.path()));
    }
    return entries;
}

unsigned long calls_of_a_run(const fs::path& cwd, const std::vector<std::string>& args, RunOptions options)
{
    // The count goes to a scratch directory of its own, so that the extra file does not turn up in
    // the directory under test.
    const Scratch side;
    options.seam = true;
    options.environment.emplace_back("KCFGUP_CALLS_OUT", (side.path / "calls").string());
    run_kcfgup(cwd, args, options);
    const std::string count = text_of(side.path / "calls");
    return count.empty() ? 0 : std::stoul(count);
}

std::string banner()
{
    return "CONVERT - Converts older KOMU configuration files to 2.3 format.\n"
           "Copyright (C) 2026 the kcfgup developers. Free software under the MIT License.\n"
           "\n";
}

std::string usage_ending(std::string_view message)
{
    return std::string(message) +
           "\n\n"
           "Usage: kcfgup [file name [/<e, v>]]\n"
           "Examples: kcfgup\n"
           "          kcfgup c:\\komu\n"
           "          kcfgup c:\\komu\\komu.kvf\n"
           "          kcfgup c:\\komu\\*.kef\n"
           "          kcfgup c:\\komu\\* /e\n";
}

namespace {

std::string grouped(int value)
{
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 has
        // six left at index 1 and three at index 4, giving 1,234,567.
        if (i != 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

} // namespace

// Counts files, not distinct codes: twelve files with code 8 and one with code 9 make 13.
int OutcomeCounts::coded() const
{
    int total = 0;
    for (const auto& [code, count] : codes)
        total += count;
    return total;
}

// Each result line is split at its first run of spaces into path and outcome, so paths must hold
// no space. The outcome is compared whole, so line ends must already be plain line feeds. Banner,
// blank and closing lines match no outcome and are passed over.
OutcomeCounts counts_of_lines(const std::string& screen, const std::string& in_dir,
                              const std::function<std::string(std::string)>& host_path)
{
    OutcomeCounts counts;
    for (const std::string& line : lines_of(screen)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || space == 0)
            continue;
        const std::string rest = line.substr(line.find_first_not_of(' ', space));
        if (rest == "converted to 2.3 format.") {
            ++counts.converted;
        } else if (rest == "renamed: Prior to 2.2 format file.") {
            ++counts.set_aside;
        } else if (rest == "not converted: Already 2.3 format file.") {
            ++counts.already;
        } else if (rest.starts_with("not converted.  Code: ")) {
            // 22 is the length of the prefix just matched, including its double space and the
            // space after the colon.
            const int code = std::stoi(rest.substr(22));
            ++counts.codes[code];
            std::string path = in_dir + line.substr(0, space);
            if (host_path)
                path = host_path(path);
            // Only the first ten paths are kept, in screen order, while codes counts them all;
            // summary_of gets its "and 2 more" for twelve files from that difference.
            if (counts.first_coded.size() < 10)
                counts.first_coded.emplace_back(path, code);
        }
    }
    return counts;
}

std::string counts_said(const OutcomeCounts& counts)
{
    return grouped(counts.converted) + " converted, " + grouped(counts.set_aside) + " set aside, " +
           grouped(counts.already) + " already at 2.30, " + grouped(counts.coded()) + " with a Code";
}

std::string summary_of(const std::string& folder, const OutcomeCounts& counts)
{
    // Files converted or already at 2.30 do not call for a summary by themselves, so a run with
    // nothing else expects no text at all.
    if (counts.coded() == 0 && counts.set_aside == 0 && counts.backups_replaced == 0)
        return {};
    std::string codes;
    for (const auto& [code, count] : counts.codes)
        codes += (codes.empty() ? " (Code " : ", Code ") + std::to_string(code) + ": " + grouped(count);
    std::string text = "kcfgup: " + folder + ": summary: " + counts_said(counts) + (codes.empty() ? "" : codes + ")") +
                       "; " + grouped(counts.backups_replaced) +
                       (counts.backups_replaced == 1 ? " earlier backup" : " earlier backups") + " replaced\n";
    for (const auto& [path, code] : counts.first_coded)
        text += "kcfgup: " + path + ": Code " + std::to_string(code) + "\n";
    if (counts.coded() > static_cast<int>(counts.first_coded.size()))
        text += "kcfgup: and " + grouped(counts.coded() - static_cast<int>(counts.first_coded.size())) +
                " more with a Code\n";
    return text;
}

std::string backup_replaced_line(const std::string& backup_path, const std::string& original_name)
{
    return "kcfgup: " + backup_path + ": the earlier backup was replaced by the original of " + original_name +
           "; --restore cannot bring it back\n";
}

std::string closing(bool executables_saved)
{
    return std::string(executables_saved ? "\nAll old .EXE files have been saved as .EXK files.\n" : "") +
           "\nPress any key to continue.\n";
}

// It is enough that the variable is set; its value is not looked at.
unsigned long point_step() { return std::getenv("KCFGUP_WRAPPER") != nullptr ? 7 : 1; }

} // namespace kcfgup::test
