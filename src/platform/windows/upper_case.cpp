// Letter case on Windows: the system's own upper-case mapping, which is
// the table NTFS, FAT and exFAT compare names by. It maps UTF-16 units, so
// a character beyond the Basic Multilingual Plane (a surrogate pair) keeps
// its case, as on those file systems. The plane is asked for once, in one
// call, and then looked up.
#include "host_tree.h"
#include "letter_case.h"

#include <vector>

namespace kcfgup::dos::host {

namespace {

constexpr char32_t plane_size = 0x10000;
constexpr bool is_surrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

int map_upper(const wchar_t* text, int size, wchar_t* out)
{
    return ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text, size, out, size, nullptr, nullptr, 0);
}

std::vector<wchar_t> basic_plane()
{
    std::vector<wchar_t> plane(plane_size);
    for (char32_t code = 0; code < plane_size; ++code)
        plane[code] = static_cast<wchar_t>(code);
    std::vector<wchar_t> text;
    for (char32_t code = 1; code < plane_size; ++code)
        if (!is_surrogate(code))
            text.push_back(static_cast<wchar_t>(code));
    std::vector<wchar_t> upper(text.size());
    const int size = static_cast<int>(text.size());
    if (map_upper(text.data(), size, upper.data()) == size) {
        for (std::size_t i = 0; i < text.size(); ++i)
            plane[text[i]] = upper[i];
        return plane;
    }
    // A system that maps a long text otherwise than unit by unit.
    for (const wchar_t c : text) {
        wchar_t one = c;
        if (map_upper(&c, 1, &one) == 1)
            plane[c] = one;
    }
    return plane;
}

} // namespace

char32_t upper_case(char32_t code)
{
    if (code >= plane_size)
        return code;
    static const std::vector<wchar_t> plane = basic_plane();
    return plane[code];
}

} // namespace kcfgup::dos::host
