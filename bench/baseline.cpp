// The least work the job can cost, for comparison: kcfgup's reads, backups,
// temporary names, final sweep and output lines, written for known
// lower-case names (v*.kvf and k*.kef of revision 2.20, no earlier backups)
// with no case folding, no wildcard engine and no index.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void say(const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

bool read_all(int fd, unsigned char* to, std::size_t n) { return ::read(fd, to, n) == static_cast<ssize_t>(n); }

void toggle(unsigned char* word)
{
    if (word[1] == 0 && word[0] <= 1)
        word[0] ^= 1;
}

// The voice file's reads, as kcfgup makes them: skip, then record length,
// into the record offset.
constexpr std::array<std::array<int, 3>, 15> voice_steps = {{{0, 6, 0}, {0, 6, 8}, {0, 2, 14}, {6, 12, 16},
                                                             {256, 2, 28}, {58, 4, 30}, {0, 8, 34}, {0, 8, 42},
                                                             {0, 8, 50}, {0, 8, 58}, {0, 8, 66}, {0, 8, 74},
                                                             {0, 8, 82}, {0, 4, 90}, {4, 30, 94}}};

bool convert_voice(int fd, std::vector<unsigned char>& out)
{
    unsigned char header[30];
    struct stat info {};
    if (!read_all(fd, header, 30) || std::memcmp(header + 25, "2.20", 4) != 0 || ::fstat(fd, &info) != 0 ||
        info.st_size < 478)
        return false;
    unsigned char record[124];
    for (const auto& step : voice_steps) {
        if (step[0] != 0 && ::lseek(fd, step[0], SEEK_CUR) < 0)
            return false;
        if (!read_all(fd, record + step[2], static_cast<std::size_t>(step[1])))
            return false;
    }
    record[6] = 1;
    record[7] = 0;
    for (int offset : {2, 4, 8, 12, 20, 94, 96, 98, 100, 102, 104})
        toggle(record + offset);
    const char text[] = "KOMU Voice File Revision 2.30\x1a";
    out.assign(text, text + 30);
    out.insert(out.end(), record, record + 124);
    return true;
}

bool convert_kef(int fd, std::vector<unsigned char>& out)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 510 || info.st_size > 32767)
        return false;
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    out.assign(size, 0);
    if (!read_all(fd, out.data(), size - 316) || std::memcmp(out.data() + 31, "2.20", 4) != 0)
        return false;
    std::memcpy(out.data() + 31, "2.30", 4);
    out[144] = out[144] == 0 ? 1 : 0;
    out[145] = 0;
    out[size - 316] = 2;
    out[size - 315] = 0;
    if (!read_all(fd, out.data() + size - 314, 58))
        return false;
    // The character table: the tool's constant, here as a copy.
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t{};
        t.fill(0x01);
        for (int e : {0x00, 0x20, 0xFA}) t[e] = 0x80;
        t[0xFF] = 0x88;
        for (int e = 0x30; e <= 0x39; ++e) t[e] = 0x41;
        for (int e = 0x41; e <= 0x5A; ++e) t[e] = 0x41;
        for (int e = 0x61; e <= 0x7A; ++e) t[e] = 0x41;
        t[0x2E] = 0x78;
        for (int e : {0x21, 0x3F}) t[e] = 0x28;
        for (int e : {0x2C, 0x3A}) t[e] = 0x18;
        for (int e : {0x22, 0x27}) t[e] = 0x09;
        for (int e : {0x25, 0x29, 0x2B, 0x3B, 0x3D, 0x3E, 0x5C, 0x5D, 0x60, 0x7C, 0x7D, 0x7E}) t[e] = 0x08;
        for (int e : {0x23, 0x24, 0x26, 0x28, 0x3C, 0x40, 0x5B, 0x5E, 0x7B}) t[e] = 0x02;
        return t;
    }();
    std::copy(table.begin(), table.end(), out.end() - 256);
    return true;
}

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string with_last(std::string name, char last)
{
    name.back() = last;
    return name;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: baseline DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    say("CONVERT - Converts older KOMU configuration files to 2.3 format.\n"
        "Copyright (C) 2026 the kcfgup developers. Free software under the MIT License.\n\n");
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::size_t length = std::strlen(entry->d_name);
            if (length > 4 && (std::strcmp(entry->d_name + length - 4, ".kvf") == 0 ||
                               std::strcmp(entry->d_name + length - 4, ".kef") == 0))
                names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
    const std::string prefix = upper(dir) + "\\";
    std::vector<std::string> written;
    std::vector<unsigned char> out;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY);
        const bool kef = name[name.size() - 2] == 'e';
        const bool converted = fd >= 0 && (kef ? convert_kef(fd, out) : convert_voice(fd, out));
        if (fd >= 0)
            ::close(fd);
        std::string line = upper(prefix + name);
        const std::string temporary = dir + "/" + with_last(name, '9');
        int out_fd = -1;
        if (converted && ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (dir + "/" + with_last(name, '1')).c_str(),
                                     RENAME_NOREPLACE) == 0 &&
            (out_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)) >= 0 &&
            ::write(out_fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) && ::close(out_fd) == 0) {
            written.push_back(with_last(name, '9'));
            say(line + " converted to 2.3 format.\n");
        } else {
            say(line + " not converted.  Code: 1\n");
        }
    }
    for (const std::string& name : written)
        ::renameat2(AT_FDCWD, (dir + "/" + name).c_str(), AT_FDCWD, (dir + "/" + with_last(name, 'f')).c_str(),
                    RENAME_NOREPLACE);
    say("\nPress any key to continue.\n");
    char key = 0;
    return ::read(0, &key, 1) < 0 ? 1 : 0;
}
