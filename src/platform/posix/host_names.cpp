// The POSIX host's names, listings and errors, as the DOS layer asks for
// them.
#include "host_tree.h"

#include "dos_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::dos::host {

std::string reason_of(Error error) { return std::strerror(error); }

// The drive stands for the one file tree.
RootedPath parse_path(std::string_view dos_path)
{
    HostPath parsed = parse_dos_path(dos_path);
    return {parsed.absolute ? "/" : "", std::move(parsed.components)};
}

std::string base_of(const std::string& root) { return root.empty() ? "." : root; }

std::string join(const std::string& dir, std::string_view name)
{
    if (dir == ".")
        return std::string(name);
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

char separator() { return '/'; }

// No file system holds such a name, nor the kernel such a path.
bool too_long(std::string_view dos_path, const RootedPath& path)
{
    constexpr std::size_t longest_name = NAME_MAX;
    constexpr std::size_t longest_path = PATH_MAX - 1;
    return dos_path.size() > longest_path ||
           std::any_of(path.components.begin(), path.components.end(),
                       [](const std::string& component) { return component.size() > longest_name; });
}

std::string process_id() { return std::to_string(::getpid()); }

// The folder's lock went with the descriptors of the run that held it, and
// a file held open keeps no name from going: nothing of it is waited for.
RunEnd wait_for_run(std::string_view, const std::string&, std::string_view, int) { return RunEnd::gone; }

std::size_t longest_name(const std::string& host_dir)
{
    constexpr long most = 255;
    const long longest = ::pathconf(host_dir.empty() ? "." : host_dir.c_str(), _PC_NAME_MAX);
    return static_cast<std::size_t>(longest > 0 && longest < most ? longest : most);
}

std::string machine_name()
{
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0')
        return "localhost";
    std::string name(buffer.data());
    name.resize(std::min<std::size_t>(name.size(), 64));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            c = '_';
    return name;
}

namespace {

EntryType type_of(unsigned char d_type)
{
    switch (d_type) {
    case DT_REG: return EntryType::regular;
    case DT_LNK: return EntryType::link;
    case DT_DIR: return EntryType::directory;
    case DT_UNKNOWN: return EntryType::unknown;
    default: return EntryType::other;
    }
}

} // namespace

// The listing of the directory the run holds, wherever it has been moved
// since, as every other call there goes through its descriptor.
DIR* open_listing(const std::string& host_dir)
{
    if (const DirFacts* facts = held_facts(host_dir)) {
        const int fd = ::openat(facts->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            if (DIR* dir = ::fdopendir(fd))
                return dir;
            ::close(fd);
        }
    }
    return ::opendir(host_dir.c_str());
}

namespace {

// Reading a directory sets its access time; where the host lets its owner
// (or root) ask the kernel not to, it does, and anyone else lists it as a
// run does.
DIR* open_listing_untouched(const std::string& host_dir)
{
    const int untouched = untouched_flag();
    if (untouched == 0)
        return open_listing(host_dir);
    const int fd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | untouched);
    if (fd < 0)
        return open_listing(host_dir);
    if (DIR* dir = ::fdopendir(fd))
        return dir;
    ::close(fd);
    return open_listing(host_dir);
}

} // namespace

bool list_directory(const std::string& host_dir, const std::function<void(std::string_view, EntryType)>& each,
                    bool look_only)
{
    DIR* dir = look_only ? open_listing_untouched(host_dir) : open_listing(host_dir);
    if (dir == nullptr)
        return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            each(name, type_of(entry->d_type));
    }
    ::closedir(dir);
    return true;
}

bool entry_exists(const std::string& host_dir, std::string_view name)
{
    const AtName entry = at(host_dir, name);
    struct stat info {};
    return ::fstatat(entry.dir_fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_regular_file(const std::string& host_dir, std::string_view name)
{
    const AtName entry = at(host_dir, name);
    struct stat info {};
    return ::fstatat(entry.dir_fd, entry.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& host_path)
{
    struct stat info {};
    return ::stat(host_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace kcfgup::dos::host
