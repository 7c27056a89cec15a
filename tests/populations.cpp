#include "populations.h"

#include <cctype>
#include <set>

namespace kcfgup::test {
namespace {

constexpr const char* revisions[] = {"2.20", "1.00", "2.21", "2.30", "2.10", "2.20", "short"};
constexpr std::size_t revision_count = sizeof revisions / sizeof revisions[0];

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_kef(Kinds kinds, int i) { return kinds == Kinds::kef || (kinds == Kinds::both && i % 2 == 1); }

Original make_original(const PopulationSpec& spec, int i)
{
    const bool kef = is_kef(spec.kinds, i);
    const std::string_view revision = revisions[static_cast<std::size_t>(spec.kinds == Kinds::both ? i / 2 : i) %
                                                revision_count];
    const auto salt = static_cast<std::uint8_t>(i);
    const auto step = static_cast<std::size_t>(i % 512);
    Original original;
    original.name = (kef ? "PANEL" : "VOICE") + std::to_string(i) + (kef ? ".KEF" : ".KVF");
    if (spec.lower_case.picks(i))
        original.name = lower(original.name);
    Bytes bytes;
    if (revision == "2.30") {
        bytes = kef ? expected_kef_230(old_kef("2.20", 600, salt)) : expected_voice_230(old_voice("2.20", 478, salt));
    } else if (revision == "short") {
        bytes = kef ? old_kef("2.20", 400, salt) : old_voice("2.20", 300, salt);
    } else {
        bytes = kef ? old_kef(revision, 510 + 37 * step, salt) : old_voice(revision, 478 + step % 64, salt);
        if (revision != "2.10")
            original.converted = as_string(kef ? expected_kef_230(bytes) : expected_voice_230(bytes));
    }
    original.bytes = as_string(bytes);
    // Overwritten when its file is converted; given the final name by the
    // sweep when its file is set aside.
    if (spec.stale_beside.picks(i))
        original.stale = "stale temporary " + original.name;
    return original;
}

// What each final and temporary name may hold, by the name folded. A
// temporary beside a file that converts is overwritten, never given the
// final name.
std::map<std::string, std::set<std::string>> allowed_by_name(const Population& population)
{
    std::map<std::string, std::set<std::string>> allowed;
    for (const Original& original : population.originals) {
        std::set<std::string>& under_final = allowed[lower(original.name)];
        std::set<std::string>& under_temporary = allowed[lower(with_last(original.name, '9'))];
        for (const std::string* bytes : {&original.bytes, &original.converted, &original.stale})
            if (!bytes->empty()) {
                under_temporary.insert(*bytes);
                if (bytes != &original.stale || original.converted.empty())
                    under_final.insert(*bytes);
            }
    }
    for (const auto& [name, bytes] : population.stale_alone) {
        allowed[lower(name)].insert(bytes);
        allowed[lower(final_name(name))].insert(bytes);
    }
    return allowed;
}

// A final or temporary name of a configuration file: .K?F or .K?9.
bool is_read_by_a_run(const std::string& name)
{
    const std::size_t size = name.size();
    if (size < 5 || name.front() == '.' || name[size - 4] != '.' || (name[size - 3] | 0x20) != 'k')
        return false;
    return (name.back() | 0x20) == 'f' || name.back() == '9';
}

std::string first_few(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < 6; ++i)
        text += "\n  " + items[i];
    if (items.size() > 6)
        text += "\n  ... and " + std::to_string(items.size() - 6) + " more";
    return text;
}

std::string described(const std::string& bytes)
{
    if (bytes.empty())
        return "empty";
    if (bytes.find_first_not_of('\0') == std::string::npos)
        return std::to_string(bytes.size()) + " zero bytes";
    return std::to_string(bytes.size()) + " bytes";
}

} // namespace

Population make_population(const fs::path& dir, const PopulationSpec& spec)
{
    fs::create_directories(dir);
    Population population;
    for (int i = 0; i < spec.count; ++i) {
        const Original original = make_original(spec, i);
        write_file(dir / original.name, as_bytes(original.bytes));
        if (spec.earlier_backup.picks(i))
            write_file(dir / with_last(original.name, '1'), "earlier backup of " + original.name);
        if (!original.stale.empty())
            write_file(dir / with_last(original.name, '9'), original.stale);
        population.originals.push_back(original);
    }
    for (int i = 0; i < spec.stale_alone; ++i) {
        std::string name = "LEFT" + std::to_string(i) + (i % 2 == 1 ? ".KE9" : ".KV9");
        if (spec.lower_case.picks(i))
            name = lower(name);
        const std::string bytes = "left over " + std::to_string(i);
        write_file(dir / name, bytes);
        population.stale_alone[name] = bytes;
    }
    return population;
}

std::string with_last(std::string name, char last)
{
    name.back() = last;
    return name;
}

std::string backup_name(const std::string& name)
{
    const char last = name.back();
    return with_last(name, last == 'E' ? 'K' : last == 'e' ? 'k' : '1');
}

std::string final_name(const std::string& temporary)
{
    const bool lower_case = std::islower(static_cast<unsigned char>(temporary[temporary.size() - 2])) != 0;
    return with_last(temporary, lower_case ? 'f' : 'F');
}

bool holds(const Listing& files, const std::string& name, const std::string& bytes)
{
    const auto found = files.find(as_listed(name));
    return found != files.end() && found->second == bytes;
}

std::vector<std::string> lost(const Listing& originals, const Listing& files)
{
    std::vector<std::string> names;
    for (const auto& [name, bytes] : originals)
        if (!holds(files, name, bytes) && !holds(files, backup_name(name), bytes))
            names.push_back(name);
    return names;
}

std::string unsafe_names(const Population& population, const Listing& files)
{
    Listing originals;
    for (const Original& original : population.originals)
        originals[original.name] = original.bytes;
    std::vector<std::string> unsafe;
    for (const std::string& name : lost(originals, files))
        unsafe.push_back(name + ": lost, under neither its name nor its backup name");
    const auto allowed = allowed_by_name(population);
    for (const auto& [name, bytes] : files) {
        if (!is_read_by_a_run(name))
            continue;
        const auto owner = allowed.find(lower(name));
        if (owner == allowed.end())
            unsafe.push_back(name + ": " + described(bytes) + " under a name no original has");
        else if (!owner->second.count(bytes))
            unsafe.push_back(name + ": torn, " + described(bytes) + ", neither its original nor its conversion");
    }
    return unsafe.empty() ? "" : std::to_string(unsafe.size()) + " unsafe:" + first_few(unsafe);
}

std::string unfinished(const Population& population, const Listing& files)
{
    std::vector<std::string> wrong;
    for (const Original& original : population.originals) {
        const std::string backup = with_last(original.name, '1');
        const bool done = original.converted.empty()
                              ? holds(files, original.name, original.bytes) || holds(files, backup, original.bytes)
                              : holds(files, original.name, original.converted) && holds(files, backup, original.bytes);
        if (!done)
            wrong.push_back(original.name);
    }
    return wrong.empty() ? "" : std::to_string(wrong.size()) + " files not as a finished run leaves them:" +
                                    first_few(wrong);
}

std::string where_they_stand(const Population& population, const Listing& files)
{
    int found_names = 0;
    int backup_names = 0;
    int final_conversions = 0;
    int temporary_conversions = 0;
    for (const Original& original : population.originals) {
        if (holds(files, original.name, original.bytes))
            ++found_names;
        else if (holds(files, with_last(original.name, '1'), original.bytes))
            ++backup_names;
        if (original.converted.empty())
            continue;
        final_conversions += holds(files, original.name, original.converted);
        temporary_conversions += holds(files, with_last(original.name, '9'), original.converted);
    }
    return std::to_string(found_names) + " originals under their found names, " + std::to_string(backup_names) +
           " under backup names, " + std::to_string(final_conversions) + " conversions under final names, " +
           std::to_string(temporary_conversions) + " under temporary names";
}

std::string differences(const Listing& got, const Listing& wanted)
{
    std::set<std::string> names;
    for (const Listing* side : {&got, &wanted})
        for (const auto& entry : *side)
            names.insert(entry.first);
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        const auto want = wanted.find(name);
        const auto have = got.find(name);
        if (have == got.end())
            lines.push_back(name + ": missing");
        else if (want == wanted.end())
            lines.push_back(name + ": left over (" + described(have->second) + ")");
        else if (want->second != have->second)
            lines.push_back(name + ": " + described(have->second) + " in place of " + described(want->second));
    }
    return lines.empty() ? "" : std::to_string(lines.size()) + " names differ:" + first_few(lines);
}

} // namespace kcfgup::test
