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

std::string text_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

std::string closing(bool executables_saved)
{
    return std::string(executables_saved ? "\nAll old .EXE files have been saved as .EXK files.\n" : "") +
           "\nPress any key to continue.\n";
}

} // namespace kcfgup::test
