// Faults named by the tests, either through set_fault() or, for a whole run
// of the program, through the environment:
//   KCFGUP_FAULTS="rename=2,write=*"  fails the second rename and every write;
//   KCFGUP_KILL_AT=N                  the process kills itself with SIGKILL
//                                     before its Nth service call;
//   KCFGUP_STOP_AT=N:INT,M:TERM       before its Nth call it is stopped as by
//                                     SIGINT (Ctrl-C on Windows), before its
//                                     Mth by SIGTERM (Ctrl-Break); HUP is
//                                     SIGHUP (the console window closing);
//   KCFGUP_RUN_AT=N, KCFGUP_RUN=CMD   runs the shell command CMD before the
//                                     Nth call, to change the disk under it;
//   KCFGUP_CALLS_OUT=FILE             writes the number of calls made at exit;
//   KCFGUP_SKIP_SYNC=1                the closing sync is skipped.
#include "fault_seam.h"
#include "host.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kcfgup::dos {

namespace {

constexpr std::size_t call_kinds = static_cast<std::size_t>(Call::count_);
constexpr std::array<std::string_view, call_kinds> call_names = {
    "open_read", "read",    "skip",   "length", "close_read", "open_write",
    "write",     "close_write", "install", "rename", "remove",     "alloc", "tmpfile", "noreplace", "hardlink",
    "lock",      "sync",        "empty_path", "durable", "replace", "unlink"};

constexpr unsigned no_fault = ~0u;

struct SeamState {
    std::array<unsigned, call_kinds> fail_at;
    std::array<unsigned, call_kinds> made{};
    unsigned long total = 0;
    unsigned long kill_at = 0;
    std::vector<std::pair<unsigned long, std::string>> stops;
    unsigned long run_at = 0;
    std::string run_command;
    std::string calls_out;
    bool keeping_paths = false;
    std::vector<std::wstring> system_paths;
    SeamState() { fail_at.fill(no_fault); }
};

unsigned long number_from(const char* name)
{
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : std::strtoul(text, nullptr, 10);
}

SeamState& seam();

extern "C" void write_call_count()
{
    if (std::FILE* out = std::fopen(seam().calls_out.c_str(), "w")) {
        std::fprintf(out, "%lu\n", seam().total);
        std::fclose(out);
    }
}

void load_stops(SeamState& state, std::string_view rest)
{
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto colon = item.find(':');
        const std::string which = colon == std::string::npos ? "INT" : item.substr(colon + 1);
        state.stops.emplace_back(std::strtoul(item.c_str(), nullptr, 10), which);
    }
}

void load_from_environment(SeamState& state)
{
    state.kill_at = number_from("KCFGUP_KILL_AT");
    state.run_at = number_from("KCFGUP_RUN_AT");
    if (const char* stops = std::getenv("KCFGUP_STOP_AT"))
        load_stops(state, stops);
    if (const char* command = std::getenv("KCFGUP_RUN"))
        state.run_command = command;
    if (const char* path = std::getenv("KCFGUP_CALLS_OUT")) {
        state.calls_out = path;
        std::atexit(write_call_count);
    }
    const char* text = std::getenv("KCFGUP_FAULTS");
    if (text == nullptr)
        return;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = item.substr(0, equals);
        const std::string_view count = item.substr(equals + 1);
        for (std::size_t kind = 0; kind < call_kinds; ++kind)
            if (call_names[kind] == name)
                state.fail_at[kind] =
                    count == "*" ? 0u : static_cast<unsigned>(std::strtoul(std::string(count).c_str(), nullptr, 10));
    }
}

// Never destroyed: the call count is written at exit, after destructors.
SeamState& seam()
{
    static SeamState* const state = [] {
        auto* loaded = new SeamState;
        load_from_environment(*loaded);
        return loaded;
    }();
    return *state;
}

} // namespace

bool fault_now(Call call)
{
    auto& state = seam();
    ++state.total;
    if (state.total == state.kill_at)
        host::kill_now();
    for (const auto& [at, which] : state.stops)
        if (state.total == at)
            host::deliver_stop(which);
    if (state.total == state.run_at && !state.run_command.empty() && std::system(state.run_command.c_str()) != 0)
        std::abort();
    const auto kind = static_cast<std::size_t>(call);
    const unsigned made = ++state.made[kind];
    return state.fail_at[kind] == 0 || state.fail_at[kind] == made;
}

void set_fault(Call call, unsigned nth)
{
    auto& state = seam();
    const auto kind = static_cast<std::size_t>(call);
    state.fail_at[kind] = nth;
    state.made[kind] = 0;
}

void clear_faults()
{
    auto& state = seam();
    state.fail_at.fill(no_fault);
    state.made.fill(0);
}

bool sync_skipped()
{
    static const bool skipped = std::getenv("KCFGUP_SKIP_SYNC") != nullptr;
    return skipped;
}

unsigned calls_made(Call call) { return seam().made[static_cast<std::size_t>(call)]; }

void note_system_path(std::wstring_view path)
{
    if (seam().keeping_paths)
        seam().system_paths.emplace_back(path);
}

void keep_system_paths(bool keep)
{
    seam().keeping_paths = keep;
    seam().system_paths.clear();
}

const std::vector<std::wstring>& system_paths_kept() { return seam().system_paths; }

} // namespace kcfgup::dos
