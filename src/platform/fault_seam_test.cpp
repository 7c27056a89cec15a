// Faults named by the tests, either through set_fault() or, for a whole run
// of the program, through the environment: KCFGUP_FAULTS="rename=2,write=*"
// fails the second rename and every write.
#include "fault_seam.h"

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kcfgup::dos {

namespace {

constexpr std::size_t call_kinds = static_cast<std::size_t>(Call::count_);
constexpr std::array<std::string_view, call_kinds> call_names = {
    "open_read", "read",    "skip",   "length", "close_read", "open_write",
    "write",     "close_write", "install", "rename", "remove",     "alloc"};

constexpr unsigned no_fault = ~0u;

struct SeamState {
    std::array<unsigned, call_kinds> fail_at;
    std::array<unsigned, call_kinds> made{};
    SeamState() { fail_at.fill(no_fault); }
};

void load_from_environment(SeamState& state)
{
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

SeamState& seam()
{
    static SeamState state = [] {
        SeamState loaded;
        load_from_environment(loaded);
        return loaded;
    }();
    return state;
}

} // namespace

bool fault_now(Call call)
{
    auto& state = seam();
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

unsigned calls_made(Call call) { return seam().made[static_cast<std::size_t>(call)]; }

} // namespace kcfgup::dos
