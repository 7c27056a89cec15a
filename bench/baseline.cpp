// The floor of the job, for comparison: kcfgup's output lines and the files
// it leaves, for known lower-case names (v*.kvf and k*.kef of revision 2.20,
// no earlier backups, no leftover temporaries), with no case folding, no
// wildcard engine and no index, every call on a file relative to a
// descriptor of the directory, which is listed once.
//
// By default it keeps kcfgup's order and the floor of its guarantees: in
// batches of up to 16,384 files (as many new files as kcfgup keeps open),
// first every file is read (openat, fstat, read, close), converted and
// written whole under no name (openat O_TMPFILE, write), then one syncfs;
// then for each file in order its new file gets its temporary name (linkat),
// is closed and the original set aside (renameat2); after all batches the
// sweep gives each temporary its final name (renameat2), and one syncfs
// ends the run: ten calls a file. No new file has its temporary name before
// its data is on the disk, so here it has no name at all until then.
//
// --named keeps the order but writes each new file whole under a hidden
// scratch name beside its target and closes it, with no batches since
// nothing waits open: all the data, one syncfs, then for each file the
// scratch name becomes the temporary name (renameat2 without replacing)
// and the original is set aside, the sweep, one syncfs: ten calls a file
// too, with a rename in place of the linkat. A kill before the names
// leaves scratch files, which are nobody's data. Where renameat2 cannot
// refuse to replace, each rename is a check of the target and a plain
// rename: 13 calls a file.
//
// --old-order does it as kcfgup did before: each file read, set aside, its
// new file made under the temporary name and written, the directory listed
// again for the sweep, one syncfs: nine calls a file. With --nameless that
// order makes its new files nameless and links them once written.
//
// --sync=fsync syncs each new file (before its name, in the data-first orders)
// and the directory at the end instead of the syncfs calls; --sync=none does
// without. With BASELINE_SYNC_LOG set, the seconds spent syncing are added to
// that file as a line.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string out_text;

void say(const std::string& text) { out_text += text; }

double sync_seconds = 0;

bool timed_sync(int (*sync_call)(int), int fd)
{
    timespec start {};
    timespec end {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const bool ok = sync_call(fd) == 0;
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    sync_seconds += static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    return ok;
}

void flush_out()
{
    std::string_view text = out_text;
    while (!text.empty()) {
        const ssize_t n = ::write(1, text.data(), text.size());
        if (n <= 0)
            break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    out_text.clear();
}

void toggle(unsigned char* word)
{
    if (word[1] == 0 && word[0] <= 1)
        word[0] ^= 1;
}

// The voice record's fields in the old layout from offset 30 on: bytes
// skipped, then a field's length, and where it goes in the record.
constexpr std::array<std::array<int, 3>, 15> voice_steps = {{{0, 6, 0}, {0, 6, 8}, {0, 2, 14}, {6, 12, 16},
                                                             {256, 2, 28}, {58, 4, 30}, {0, 8, 34}, {0, 8, 42},
                                                             {0, 8, 50}, {0, 8, 58}, {0, 8, 66}, {0, 8, 74},
                                                             {0, 8, 82}, {0, 4, 90}, {4, 30, 94}}};

bool convert_voice(const std::vector<unsigned char>& in, std::vector<unsigned char>& out)
{
    if (in.size() < 478 || std::memcmp(in.data() + 25, "2.20", 4) != 0)
        return false;
    unsigned char record[124] = {};
    std::size_t at = 30;
    for (const auto& step : voice_steps) {
        at += static_cast<std::size_t>(step[0]);
        std::memcpy(record + step[2], in.data() + at, static_cast<std::size_t>(step[1]));
        at += static_cast<std::size_t>(step[1]);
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

bool convert_kef(const std::vector<unsigned char>& in, std::vector<unsigned char>& out)
{
    const std::size_t size = in.size();
    if (size < 510 || size > 32767 || std::memcmp(in.data() + 31, "2.20", 4) != 0)
        return false;
    // The 58-byte block after the old end of the body moves two bytes on.
    out.assign(in.begin(), in.end());
    std::memcpy(out.data() + size - 314, in.data() + size - 316, 58);
    std::memcpy(out.data() + 31, "2.30", 4);
    out[144] = out[144] == 0 ? 1 : 0;
    out[145] = 0;
    out[size - 316] = 2;
    out[size - 315] = 0;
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

bool ends_with(const char* name, const char* tail)
{
    const std::size_t length = std::strlen(name);
    const std::size_t tail_length = std::strlen(tail);
    return length > tail_length && std::strcmp(name + length - tail_length, tail) == 0;
}

// Names a nameless file, as kcfgup does: through its descriptor, or where
// that takes a privilege the run lacks, through /proc.
bool give_name(int fd, int dir_fd, const std::string& name)
{
    if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The names in the directory that end as `keep` says.
template <typename Keep>
std::vector<std::string> list(const std::string& dir, Keep keep)
{
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (keep(entry->d_name))
                names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    return names;
}

enum class Sync { syncfs, fsync, none };

bool sync_dir(Sync sync, int dir_fd)
{
    return (sync != Sync::syncfs || timed_sync(::syncfs, dir_fd)) && (sync != Sync::fsync || timed_sync(::fsync, dir_fd));
}

bool read_and_convert(int dir_fd, const std::string& name, std::vector<unsigned char>& in, std::vector<unsigned char>& out)
{
    bool converted = false;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            in.resize(static_cast<std::size_t>(info.st_size));
            const bool whole = ::read(fd, in.data(), in.size()) == static_cast<ssize_t>(in.size());
            const bool kef = name[name.size() - 2] == 'e';
            converted = whole && (kef ? convert_kef(in, out) : convert_voice(in, out));
        }
        ::close(fd);
    }
    return converted;
}

bool old_order(int dir_fd, const std::string& dir, const std::vector<std::string>& names, const std::string& prefix,
               Sync sync, bool nameless)
{
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    for (const std::string& name : names) {
        const bool converted = read_and_convert(dir_fd, name, in, out);
        int out_fd = -1;
        if (converted && ::renameat2(dir_fd, name.c_str(), dir_fd, with_last(name, '1').c_str(), RENAME_NOREPLACE) == 0 &&
            (out_fd = nameless ? ::openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644)
                               : ::openat(dir_fd, with_last(name, '9').c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                          0666)) >= 0 &&
            ::write(out_fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
            (sync != Sync::fsync || timed_sync(::fsync, out_fd)) &&
            (!nameless || give_name(out_fd, dir_fd, with_last(name, '9'))) && ::close(out_fd) == 0) {
            say(prefix + upper(name) + " converted to 2.3 format.\n");
        } else {
            say(prefix + upper(name) + " not converted.  Code: 1\n");
        }
    }
    const std::vector<std::string> temporaries =
        list(dir, [](const char* name) { return ends_with(name, ".kv9") || ends_with(name, ".ke9"); });
    for (const std::string& name : temporaries)
        ::renameat2(dir_fd, name.c_str(), dir_fd, with_last(name, 'f').c_str(), RENAME_NOREPLACE);
    return sync_dir(sync, dir_fd);
}

// As many new files wait open for the middle sync as kcfgup lets wait.
std::size_t batch_size()
{
    constexpr std::size_t largest = 16384;
    constexpr rlim_t kept_free = 64;
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 1;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? largest + kept_free : files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0 && ::getrlimit(RLIMIT_NOFILE, &files) != 0)
            return 1;
    }
    if (files.rlim_cur == RLIM_INFINITY)
        return largest;
    if (files.rlim_cur <= 2 * kept_free)
        return 1;
    return std::min<std::size_t>(largest, files.rlim_cur - kept_free);
}

// A rename that never replaces. Where the file system refuses renameat2's
// flag (exfat-fuse, for one), the check-then-rename road: a check of the
// target, then a plain rename; the refusal is learned once.
bool rename_new(int dir_fd, const std::string& from, const std::string& to)
{
    static bool no_replace_refused = false;
    if (!no_replace_refused) {
        if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        no_replace_refused = true;
    }
    struct stat info {};
    if (::fstatat(dir_fd, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0;
}

// The set-aside of the original once its new file holds the temporary
// name (`named`), and the file's line; where either fails, the temporary
// goes again.
void set_aside_and_say(int dir_fd, const std::string& name, bool named, const std::string& prefix,
                       std::vector<const std::string*>& temporaries)
{
    if (named && rename_new(dir_fd, name, with_last(name, '1'))) {
        temporaries.push_back(&name);
        say(prefix + upper(name) + " converted to 2.3 format.\n");
    } else {
        if (named)
            ::unlinkat(dir_fd, with_last(name, '9').c_str(), 0);
        say(prefix + upper(name) + " not converted.  Code: 1\n");
    }
}

void sweep(int dir_fd, const std::vector<const std::string*>& temporaries)
{
    for (const std::string* name : temporaries)
        rename_new(dir_fd, with_last(*name, '9'), *name);
}

bool data_then_names(int dir_fd, const std::vector<std::string>& names, const std::string& prefix, Sync sync)
{
    const std::size_t batch = batch_size();
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    std::vector<int> written;
    std::vector<const std::string*> temporaries;
    temporaries.reserve(names.size());
    for (std::size_t first = 0; first < names.size(); first += batch) {
        const std::size_t end = std::min(names.size(), first + batch);
        written.assign(end - first, -1);
        for (std::size_t i = first; i < end; ++i) {
            if (!read_and_convert(dir_fd, names[i], in, out))
                continue;
            const int fd = ::openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
                (sync != Sync::fsync || timed_sync(::fsync, fd)))
                written[i - first] = fd;
            else
                ::close(fd);
        }
        // Where the data did not reach the disk, no name may change.
        if (sync == Sync::syncfs && !timed_sync(::syncfs, dir_fd)) {
            for (int& fd : written)
                if (fd >= 0) {
                    ::close(fd);
                    fd = -1;
                }
        }
        for (std::size_t i = first; i < end; ++i) {
            const std::string& name = names[i];
            const int fd = written[i - first];
            const std::string temporary = with_last(name, '9');
            const bool named = fd >= 0 && give_name(fd, dir_fd, temporary);
            const bool closed = fd >= 0 && ::close(fd) == 0;
            if (named && !closed)
                ::unlinkat(dir_fd, temporary.c_str(), 0);
            set_aside_and_say(dir_fd, name, named && closed, prefix, temporaries);
        }
    }
    sweep(dir_fd, temporaries);
    return sync_dir(sync, dir_fd);
}

// The hidden scratch name of a new file: kcfgup's pattern, the temporary
// name after a dot, then the program, host, process and a serial.
std::string scratch_stem()
{
    std::array<char, 256> host {};
    if (::gethostname(host.data(), host.size() - 1) != 0)
        host[0] = '\0';
    std::string stem = ".kcfgup-";
    stem.append(host.data()).append("-").append(std::to_string(::getpid())).append("-");
    return stem;
}

bool write_named(int dir_fd, const std::string& scratch, const std::vector<unsigned char>& out, Sync sync)
{
    const int fd = ::openat(dir_fd, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool whole = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) &&
                       (sync != Sync::fsync || timed_sync(::fsync, fd));
    if (::close(fd) == 0 && whole)
        return true;
    ::unlinkat(dir_fd, scratch.c_str(), 0);
    return false;
}

bool data_named_then_names(int dir_fd, const std::vector<std::string>& names, const std::string& prefix, Sync sync)
{
    const std::string stem = scratch_stem();
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    std::vector<std::string> scratches(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string scratch(1, '.');
        scratch.append(with_last(names[i], '9')).append(stem).append(std::to_string(i));
        if (read_and_convert(dir_fd, names[i], in, out) && write_named(dir_fd, scratch, out, sync))
            scratches[i] = scratch;
    }
    // Where the data did not reach the disk, no name may change.
    if (sync == Sync::syncfs && !timed_sync(::syncfs, dir_fd)) {
        for (std::string& scratch : scratches)
            if (!scratch.empty()) {
                ::unlinkat(dir_fd, scratch.c_str(), 0);
                scratch.clear();
            }
    }
    std::vector<const std::string*> temporaries;
    temporaries.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool named = !scratches[i].empty() && rename_new(dir_fd, scratches[i], with_last(name, '9'));
        if (!scratches[i].empty() && !named)
            ::unlinkat(dir_fd, scratches[i].c_str(), 0);
        set_aside_and_say(dir_fd, name, named, prefix, temporaries);
    }
    sweep(dir_fd, temporaries);
    return sync_dir(sync, dir_fd);
}

} // namespace

int main(int argc, char** argv)
{
    Sync sync = Sync::syncfs;
    bool nameless = false;
    bool old = false;
    bool named = false;
    int arg = 1;
    for (; arg < argc - 1; ++arg) {
        if (std::strcmp(argv[arg], "--sync=fsync") == 0)
            sync = Sync::fsync;
        else if (std::strcmp(argv[arg], "--sync=none") == 0)
            sync = Sync::none;
        else if (std::strcmp(argv[arg], "--sync=syncfs") == 0)
            sync = Sync::syncfs;
        else if (std::strcmp(argv[arg], "--nameless") == 0)
            nameless = true;
        else if (std::strcmp(argv[arg], "--old-order") == 0)
            old = true;
        else if (std::strcmp(argv[arg], "--named") == 0)
            named = true;
        else
            break;
    }
    if (arg != argc - 1 || (named && (old || nameless))) {
        std::fprintf(stderr, "usage: baseline [--sync=syncfs|fsync|none] [--named | --old-order [--nameless]] DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[argc - 1];
    int status = 0;
    say("CONVERT - Converts older KOMU configuration files to 2.3 format.\n"
        "Copyright (C) 2026 the kcfgup developers. Free software under the MIT License.\n\n");
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> names =
        list(dir, [](const char* name) { return ends_with(name, ".kvf") || ends_with(name, ".kef"); });
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
    const std::string prefix = upper(dir) + "\\";
    const bool synced = old     ? old_order(dir_fd, dir, names, prefix, sync, nameless)
                        : named ? data_named_then_names(dir_fd, names, prefix, sync)
                                : data_then_names(dir_fd, names, prefix, sync);
    if (!synced) {
        std::fprintf(stderr, "baseline: %s: sync failed\n", dir.c_str());
        status = 1;
    }
    if (const char* log = std::getenv("BASELINE_SYNC_LOG")) {
        if (std::FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "%.6f\n", sync_seconds);
            std::fclose(file);
        }
    }
    say("\nPress any key to continue.\n");
    flush_out();
    char key = 0;
    return ::read(0, &key, 1) < 0 ? 1 : status;
}
