// Any command line: help, version, a plan or one of the three messages,
// and a plan whose patterns the searches can tell apart. The first byte
// says which paths exist; the rest are arguments separated by NUL bytes.
#include "dos_names.h"
#include "run_control.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

unsigned char existing_paths = 0;

bool fuzz_exists(std::string_view path) { return ((existing_paths >> (path.size() % 8)) & 1) != 0; }

void require(bool condition)
{
    if (!condition)
        std::abort();
}

char second_to_last(const std::string& text) { return text.size() >= 2 ? text[text.size() - 2] : '\0'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kcfgup;
    if (size == 0)
        return 0;
    existing_paths = data[0];
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 1; i < size && args.size() < 5; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty())
        args.push_back(current);

    const std::vector<std::string> typed = args;
    const LongOptions options = take_long_options(args);
    // Every word the options took is one of them, and nothing else goes.
    require(args.size() <= typed.size());
    if (options.request != Request::run) {
        // Help and version are asked for in so many words.
        const auto asked = [&](std::string_view word) {
            return std::find(typed.begin(), typed.end(), word) != typed.end();
        };
        require(options.request == Request::version ? asked("--version")
                                                    : asked("--help") || asked("-h") || asked("/?"));
        return 0;
    }
    const CommandPlan plan = plan_command_line(args, fuzz_exists, options);
    if (!plan.message.empty()) {
        require(!plan.reason.empty());
        require(plan.message == "Extension of input is invalid." || plan.message == "Invalid input switch." ||
                plan.message == "Too many command line arguments.");
        require(!args.empty());
        return 0;
    }
    require(args.size() <= 2);
    require(plan.patterns.size() == 1 || plan.patterns.size() == 2);
    const std::string& first = plan.patterns[0];
    require(first.compare(0, plan.dir_prefix.size(), plan.dir_prefix) == 0);
    // A configuration search must never read as the executables' search.
    const char kind = second_to_last(first);
    require(kind == '?' || kind == 'E' || kind == 'V');
    require(plan.dir_prefix.empty() || dos::is_separator(plan.dir_prefix.back()) || plan.dir_prefix.back() == ':');
    if (plan.patterns.size() == 2)
        require(plan.patterns[1] == plan.dir_prefix + "K_*.EXE");

    // The split gives back every byte of the path.
    for (const std::string& arg : args) {
        const dos::PathParts parts = dos::split_path(arg);
        require(parts.drive + parts.directory + parts.name + parts.extension == arg);
        require(!dos::wildcard_match("*.K?F", arg) || arg.size() >= 4);
    }
    return 0;
}
