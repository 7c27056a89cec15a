/*
 * Carries out the program's file, keyboard and screen operations on a Linux host, turning DOS
 * paths into host paths on the way. A path runs through parse_dos_path, resolve_dir and lookup
 * into a Target; resolved directories and directory listings are cached in one LayerState, so
 * operations that change a directory must also update its FoldIndex. A new file goes through
 * open_write, write_record, close_write and then install_written or discard_written, and its
 * target stays untouched until the install. Where fault_now answers true, an operation takes its
 * failure path or its fallback.
 */
#include "dos_services.h"

#include "fault_seam.h"
#include "fold_index.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kcfgup::dos {

namespace {

// A directory as resolved on the host, and whether every component so far
// was spelled as the user typed it.
struct HostDir {
    // Relative paths start from ".", absolute ones from "/", so this is never empty, which join
    // relies on when it looks at the last character.
    std::string path;
    bool typed = false;
};

// What the layer remembers for the whole process. Both maps are filled on demand and their entries
// are not dropped here, so a listing stays right only through the index updates made beside each
// change on disk.
struct LayerState {
    HostPath typed;
    bool has_typed = false;
    std::unordered_map<std::string, HostDir> dirs;      // DOS directory -> host
    std::unordered_map<std::string, FoldIndex> indexes; // host directory -> entries
    // Shared by all scratch files of the process and raised on each attempt, so a number that met
    // an existing name is not tried again.
    unsigned scratch_serial = 0;
    std::string process_id = std::to_string(::getpid());
};

LayerState& layer()
{
    static LayerState state;
    return state;
}

std::string join(const std::string& dir, std::string_view name)
{
    // Names in the current directory stay bare, without a "./" in front.
    if (dir == ".")
        return std::string(name);
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    path += name;
    return path;
}

bool host_entry_exists(const std::string& path)
{
    // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

EntryType type_of(unsigned char d_type)
{
    switch (d_type) {
    case DT_REG: return EntryType::regular;
    case DT_LNK: return EntryType::link;
    case DT_DIR: return EntryType::directory;
    // Some file systems do not report a type; is_regular_file then asks stat.
    case DT_UNKNOWN: return EntryType::unknown;
    default: return EntryType::other;
    }
}

// Lists a directory once; afterwards the layer keeps the index current
// through its own creates, renames and deletes.
FoldIndex& index_for(const std::string& host_dir)
{
    auto& indexes = layer().indexes;
    if (auto found = indexes.find(host_dir); found != indexes.end())
        return found->second;
    // The entry is made before the directory is opened, so a directory that cannot be read is
    // remembered as an empty one. References into an unordered_map survive later insertions, which
    // lets callers hold two indexes at once.
    FoldIndex& index = indexes[host_dir];
    if (DIR* dir = ::opendir(host_dir.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                index_add(index, name, type_of(entry->d_type));
        }
        ::closedir(dir);
    }
    return index;
}

// "many" means that several host entries fold to the same DOS name. Reading, writing, deleting and
// renaming refuse such a name rather than pick one, while exists counts it as present.
enum class Found { none, one, many };

struct Lookup {
    Found found = Found::none;
    std::string host_name;
};

Lookup lookup(const std::string& host_dir, std::string_view dos_name, const std::string* typed)
{
    // index_for leaves these two out of the listing, so they have to be answered before the index
    // is asked.
    if (dos_name == "." || dos_name == "..")
        return {Found::one, std::string(dos_name)};
    // The user's own spelling wins if it is on disk. This is what tells "Data" from "DATA" when
    // both exist and the index alone would answer "many".
    if (typed != nullptr && host_entry_exists(join(host_dir, *typed)))
        return {Found::one, *typed};
    const auto matches = index_find(index_for(host_dir), dos_name);
    if (matches.empty())
        return {};
    if (matches.size() > 1)
        return {Found::many, {}};
    return {Found::one, std::string(matches.front())};
}

// Only the typed side is put in upper case, so the path's component must already be in that form
// to match. Once a component fails, typed_so_far keeps the deeper ones from matching: they lie in
// another directory than the one the user typed.
bool typed_matches(const HostPath& path, std::size_t component, bool typed_so_far)
{
    const LayerState& state = layer();
    return typed_so_far && component < state.typed.components.size() &&
           upper_ascii(state.typed.components[component]) == path.components[component];
}

std::optional<HostDir> resolve_dir(const HostPath& path, std::size_t count)
{
    // The key keeps absolute and relative paths apart: two components A and B give "/A/B/" or
    // "A/B/". With a count of 0 it is "/" or empty, and the result is the root or the current
    // directory.
    std::string key = path.absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i)
        key.append(path.components[i]).push_back('/');
    auto& dirs = layer().dirs;
    if (auto found = dirs.find(key); found != dirs.end())
        return found->second;

    const LayerState& state = layer();
    HostDir dir{path.absolute ? "/" : ".", state.has_typed && state.typed.absolute == path.absolute};
    for (std::size_t i = 0; i < count; ++i) {
        dir.typed = typed_matches(path, i, dir.typed);
        const Lookup step = lookup(dir.path, path.components[i],
                                   dir.typed ? &state.typed.components[i] : nullptr);
        // A missing or ambiguous step ends the walk. Only complete results reach the cache, so a
        // failed path is walked again next time.
        if (step.found != Found::one)
            return std::nullopt;
        dir.path = join(dir.path, step.host_name);
    }
    dirs.emplace(std::move(key), dir);
    return dir;
}

struct Target {
    std::string host_dir;
    std::string dos_name;
    Found found = Found::none;
    std::string host_name;
    std::string host_path() const { return join(host_dir, host_name); }
};

// An empty result means that the path names no component or its directory cannot be resolved. A
// missing last component is no failure here: it comes back as a Target with Found::none, which
// open_write and the destination of rename_file need.
std::optional<Target> resolve(std::string_view dos_path)
{
    const HostPath path = parse_dos_path(dos_path);
    if (path.components.empty())
        return std::nullopt;
    const std::size_t leaf = path.components.size() - 1;
    const auto dir = resolve_dir(path, leaf);
    if (!dir)
        return std::nullopt;
    const bool typed = typed_matches(path, leaf, dir->typed);
    Lookup found = lookup(dir->path, path.components[leaf],
                          typed ? &layer().typed.components[leaf] : nullptr);
    return Target{dir->path, path.components[leaf], found.found, std::move(found.host_name)};
}

// The spelling of a name the program creates: modelled on the rename's
// source, else on another entry that differs only in the last character.
std::string spell_new(const FoldIndex& index, std::string_view wanted, std::string_view source)
{
    if (!source.empty() && differs_only_in_last(source, wanted))
        return spell_like(wanted, source);
    auto models = index_find_stem(index, wanted);
    if (models.empty())
        return std::string(wanted);
    // Taking the smallest model makes the spelling independent of the order in which the host
    // lists its entries.
    return spell_like(wanted, *std::min_element(models.begin(), models.end()));
}

bool is_regular_file(const std::string& host_dir, std::string_view name, EntryType type)
{
    if (type == EntryType::regular)
        return true;
    if (type != EntryType::link && type != EntryType::unknown)
        return false;
    struct stat info {};
    // stat follows links, so a link to a regular file passes, while a dangling link or one to a
    // directory does not.
    return ::stat(join(host_dir, name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Names that a DOS path cannot carry: a separator, or a colon that would
// read as a drive.
bool reportable(std::string_view name)
{
    // The test for a leading dot also keeps this program's own scratch files out of search
    // results.
    return !name.empty() && name.front() != '.' && name.find('\\') == std::string_view::npos &&
           name.find(':') == std::string_view::npos;
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        // write may take only part of the text, so the loop goes on with the rest. A real error
        // ends it silently, as there is no caller to tell.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool write_bytes(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too; retrying it could loop for ever.
        if (written <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// Link then unlink, for file systems that refuse RENAME_NOREPLACE: link
// fails when the new name exists, so nothing is replaced either way.
bool link_then_unlink(const std::string& from, const std::string& to)
{
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
        return false;
    // If the old name cannot be removed, the new one is taken back, so a failed rename does not
    // leave the file under two names.
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

bool rename_no_replace(const std::string& from, const std::string& to)
{
    if (fault_now(Call::noreplace))
        return link_then_unlink(from, to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These errors say that the kernel or file system lacks the flag, not that the rename itself
    // is refused. Others, EEXIST among them, go back to the caller through errno.
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return link_then_unlink(from, to);
    return false;
}

// May be called again on the same file, because each part is reset once it is released. Closing
// the descriptor is enough to drop an anonymous file; a named one must also leave the disk and the
// index.
void remove_scratch(OutFile& file)
{
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
    if (!file.scratch_name.empty()) {
        ::unlink(join(file.host_dir, file.scratch_name).c_str());
        index_remove(index_for(file.host_dir), file.scratch_name);
        file.scratch_name.clear();
    }
}

// O_TMPFILE files are given a name through /proc/self/fd.
bool anonymous_files_linkable()
{
    static const bool linkable = ::access("/proc/self/fd", X_OK) == 0;
    return linkable;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the file a hidden name of its own beside its target. `make` creates
// the entry at a path and gives the descriptor, or -1 with errno set.
template <typename Make>
bool name_scratch(OutFile& file, Make make)
{
    // The dot, 200 bytes of target name and the 8 bytes of ".kcfgup-" make 209, which leaves 46
    // for the process id, the dash and the serial.
    constexpr std::size_t longest_stem = 200; // leaves room in a 255-byte host name
    std::string stem(1, '.');
    stem.append(file.target_name, 0, longest_stem).append(".kcfgup-").append(layer().process_id).append("-");
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string scratch = stem + std::to_string(layer().scratch_serial++);
        const int fd = make(join(file.host_dir, scratch), file);
        if (fd >= 0) {
            file.fd = fd;
            file.scratch_name = std::move(scratch);
            index_add(index_for(file.host_dir), file.scratch_name, EntryType::regular);
            return true;
        }
        // Only a name already taken is worth another number; any other error would meet the next
        // attempt as well.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The buffer is emptied even when the write fails, so the return value is the only sign of the
// loss and a later flush will not repeat it.
bool flush_pending(OutFile& file)
{
    const bool ok = write_bytes(file.fd, file.pending);
    file.pending.clear();
    return ok;
}

constexpr std::size_t write_buffer_limit = 1 << 16;
constexpr std::size_t read_block = 4096;

// Global because a signal handler gets no argument of ours. read_key fills it before it installs
// the handler.
termios saved_terminal{};

// Puts the terminal back, then lets the signal take its default action, so the parent process sees
// a death by signal. The three calls are on the POSIX list of functions allowed in a handler.
extern "C" void restore_terminal_and_reraise(int signal_number)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

constexpr int terminal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int read_one_byte()
{
    unsigned char key = 0;
    ssize_t got;
    do
        got = ::read(STDIN_FILENO, &key, 1);
    while (got < 0 && errno == EINTR);
    // End of input and errors both give 0, the same value as a NUL byte.
    return got == 1 ? key : 0;
}

} // namespace

// With SIGPIPE ignored, writing to a closed pipe fails with an error that write_all can end on,
// instead of killing the process.
void start_process() { std::signal(SIGPIPE, SIG_IGN); }

// std::exit does not unwind the callers, so the destructor of an OutFile held in one of them does
// not run. A named scratch file has to be discarded before this call.
void end_process(int status) { std::exit(status); }

void clear_screen()
{
    // Output sent to a file or pipe must not receive the escape sequences, which move the cursor
    // home and erase the screen and its scrollback.
    if (::isatty(STDOUT_FILENO))
        write_all(STDOUT_FILENO, "\033[H\033[2J\033[3J");
}

void print(std::string_view text) { write_all(STDOUT_FILENO, text); }

int read_key()
{
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
        return read_one_byte();
    termios raw = saved_terminal;
    // Without ICANON a key arrives without Enter, and without ECHO it is not shown. ISIG is left
    // alone, so Ctrl-C still raises its signal.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The handlers go in before the terminal changes and come off after it is restored, so a
    // signal in between cannot leave the shell without echo.
    for (int signal_number : terminal_signals)
        std::signal(signal_number, restore_terminal_and_reraise);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    const int key = read_one_byte();
    // A key that sends a sequence (an arrow) leaves the rest unread.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (int signal_number : terminal_signals)
        std::signal(signal_number, SIG_DFL);
    return key;
}

// Directories already in the cache keep their earlier result, so this belongs before the first
// path is resolved.
void note_typed_path(std::string_view typed)
{
    layer().typed = parse_dos_path(typed);
    layer().has_typed = true;
}

// Gathers all matches before it gives out the first, so the caller may rename or delete files
// between calls of find_next. The search is reset even when the call fails, and an empty result
// makes find_next return false at once.
bool find_first(std::string_view pattern, Search& search, std::string& name)
{
    search = Search{};
    const HostPath path = parse_dos_path(pattern);
    if (path.components.empty())
        return false;
    const std::size_t leaf = path.components.size() - 1;
    const auto dir = resolve_dir(path, leaf);
    if (!dir)
        return false;
    const std::string name_pattern = upper_ascii(path.components[leaf]);
    const FoldIndex& index = index_for(dir->path);
    std::string reported;
    for (const DirEntry& entry : index.entries) {
        const std::string_view host_name = entry_name(index, entry);
        if (!entry.live || !reportable(host_name))
            continue;
        reported.assign(host_name);
        upper_in_place(reported);
        if (wildcard_match(name_pattern, reported) && is_regular_file(dir->path, host_name, entry.type)) {
            // Offsets are stored rather than views, because appending to names can move its
            // characters. The text lambda makes views only after the last append.
            search.spans.push_back({static_cast<std::uint32_t>(search.names.size()),
                                    static_cast<std::uint32_t>(reported.size())});
            search.names.append(reported);
        }
    }
    const auto text = [&search](const Search::Span& span) {
        return std::string_view(search.names).substr(span.offset, span.length);
    };
    std::sort(search.spans.begin(), search.spans.end(),
              [&](const Search::Span& a, const Search::Span& b) { return text(a) < text(b); });
    // Host names that differ only in ASCII case give the same upper-case text, so "a.txt" and
    // "A.TXT" are reported once. Sorting first puts such twins side by side, as std::unique needs.
    search.spans.erase(std::unique(search.spans.begin(), search.spans.end(),
                                   [&](const Search::Span& a, const Search::Span& b) { return text(a) == text(b); }),
                       search.spans.end());
    return find_next(search, name);
}

bool find_next(Search& search, std::string& name)
{
    if (search.next >= search.spans.size())
        return false;
    const Search::Span& span = search.spans[search.next++];
    name.assign(search.names, span.offset, span.length);
    return true;
}

bool exists(std::string_view path)
{
    // A path with no component is the root or a bare drive such as "C:", which counts as present;
    // an empty path does not.
    if (parse_dos_path(path).components.empty())
        return !path.empty();
    const auto target = resolve(path);
    return target && target->found != Found::none;
}

bool rename_file(std::string_view from, std::string_view to)
{
    const auto source = resolve(from);
    if (!source || source->found != Found::one)
        return false;
    const auto destination = resolve(to);
    if (!destination || destination->found != Found::none)
        return false;
    if (fault_now(Call::rename))
        return false;
    FoldIndex& source_index = index_for(source->host_dir);
    FoldIndex& destination_index = index_for(destination->host_dir);
    // The source's spelling is used as a model only within one directory; a move elsewhere follows
    // the entries found there.
    const bool same_dir = source->host_dir == destination->host_dir;
    const std::string spelled = spell_new(destination_index, destination->dos_name,
                                          same_dir ? std::string_view(source->host_name) : "");
    const std::string new_path = join(destination->host_dir, spelled);
    if (!rename_no_replace(source->host_path(), new_path)) {
        // The kernel knows better than the index: record what it showed.
        if (errno == EEXIST && !index_entry(destination_index, spelled))
            index_add(destination_index, spelled, EntryType::unknown);
        // ENOENT can also mean that the destination's directory is gone, so the source leaves the
        // index only when it is really missing.
        if (errno == ENOENT && !host_entry_exists(source->host_path()))
            index_remove(source_index, source->host_name);
        return false;
    }
    if (same_dir) {
        index_rename(source_index, source->host_name, spelled);
    } else {
        // The type is copied before index_remove, since the pointer leads into the index that is
        // about to change.
        const DirEntry* moved = index_entry(source_index, source->host_name);
        const EntryType type = moved ? moved->type : EntryType::unknown;
        index_remove(source_index, source->host_name);
        index_add(destination_index, spelled, type);
    }
    return true;
}

bool delete_file(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found != Found::one)
        return false;
    if (fault_now(Call::remove))
        return false;
    if (::unlink(target->host_path().c_str()) != 0) {
        // Another process removed the file first: the call still fails, but the index drops the
        // stale entry.
        if (errno == ENOENT)
            index_remove(index_for(target->host_dir), target->host_name);
        return false;
    }
    index_remove(index_for(target->host_dir), target->host_name);
    return true;
}

InFile::~InFile()
{
    if (fd >= 0)
        ::close(fd);
}

std::optional<InFile> open_read(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found != Found::one)
        return std::nullopt;
    if (fault_now(Call::open_read))
        return std::nullopt;
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the run.
    InFile file(::open(target->host_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0)
        return std::nullopt;
    struct stat info {};
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // whatever happens to the name meanwhile. On failure the destructor closes it.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    file.length = static_cast<std::uint64_t>(info.st_size);
    return file;
}

// Fills the whole record or returns false. With 100 bytes left and a record of 128, the first 100
// are copied and position moves past them, then pread reports the end and the call fails.
bool read_record(InFile& file, std::span<std::uint8_t> record)
{
    if (fault_now(Call::read))
        return false;
    while (!record.empty()) {
        const std::uint64_t buffered_end = file.buffer_start + file.buffer.size();
        if (file.position >= file.buffer_start && file.position < buffered_end) {
            const auto offset = static_cast<std::size_t>(file.position - file.buffer_start);
            const std::size_t take = std::min(record.size(), file.buffer.size() - offset);
            std::copy_n(file.buffer.begin() + static_cast<std::ptrdiff_t>(offset), take, record.begin());
            file.position += take;
            record = record.subspan(take);
            continue;
        }
        // A record longer than a block is read in one go; shorter ones share a block of 4096
        // bytes, so 32 records of 128 bytes need one system call.
        file.buffer.resize(std::max(record.size(), read_block));
        ssize_t got;
        do
            got = ::pread(file.fd, file.buffer.data(), file.buffer.size(), static_cast<off_t>(file.position));
        while (got < 0 && errno == EINTR);
        file.buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        file.buffer_start = file.position;
        if (got <= 0)
            return false;
    }
    return true;
}

bool skip_bytes(InFile& file, std::size_t count)
{
    if (fault_now(Call::skip))
        return false;
    // Only the position moves. A skip past the end is not noticed here but by the next
    // read_record.
    file.position += count;
    return true;
}

std::optional<std::uint64_t> file_length(InFile& file)
{
    if (fault_now(Call::length))
        return std::nullopt;
    if (!file.length) {
        struct stat info {};
        if (::fstat(file.fd, &info) != 0)
            return std::nullopt;
        file.length = static_cast<std::uint64_t>(info.st_size);
    }
    return file.length;
}

bool close_read(InFile& file)
{
    const bool refused = fault_now(Call::close_read);
    // The descriptor is closed even when a fault is reported, and then set to -1 so the destructor
    // does not close a number that may be in use again.
    const int result = ::close(file.fd);
    file.fd = -1;
    return result == 0 && !refused;
}

OutFile::OutFile(OutFile&& other) noexcept
    : fd(other.fd), anonymous(other.anonymous), replaces(other.replaces), host_dir(std::move(other.host_dir)),
      scratch_name(std::move(other.scratch_name)), target_name(std::move(other.target_name)),
      pending(std::move(other.pending))
{
    // The destructor of the moved-from object still runs remove_scratch. Without this reset it
    // would close the descriptor and delete the scratch file that now belong to the new object.
    other.fd = -1;
    other.scratch_name.clear();
}

OutFile::~OutFile() { remove_scratch(*this); }

std::optional<OutFile> open_write(std::string_view path)
{
    const auto target = resolve(path);
    if (!target || target->found == Found::many)
        return std::nullopt;
    if (fault_now(Call::open_write))
        return std::nullopt;
    OutFile file;
    file.host_dir = target->host_dir;
    // An existing file keeps its host spelling; only a new one has its name modelled on its
    // neighbours.
    file.replaces = target->found == Found::one;
    file.target_name = file.replaces ? target->host_name
                                     : spell_new(index_for(target->host_dir), target->dos_name, "");
    // A file without a name until it is complete; where the file system
    // cannot make one, a hidden scratch name takes its place.
    if (anonymous_files_linkable() && !fault_now(Call::tmpfile)) {
        // The error is not examined: whatever the reason, the named scratch file is tried next,
        // and its failure is the one that counts.
        file.fd = ::open(file.host_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (file.fd >= 0) {
            file.anonymous = true;
            return file;
        }
    }
    const bool named = name_scratch(file, [](const std::string& scratch_path, const OutFile&) {
        return ::open(scratch_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (!named)
        return std::nullopt;
    return file;
}

bool write_record(OutFile& file, std::span<const std::uint8_t> record)
{
    if (fault_now(Call::write))
        return false;
    file.pending.insert(file.pending.end(), record.begin(), record.end());
    // Records collect until 65536 bytes are reached, so with 128-byte records the 512th triggers
    // the write. An earlier record's failure may therefore show up only here or in close_write.
    return file.pending.size() < write_buffer_limit || flush_pending(file);
}

bool close_write(OutFile& file)
{
    bool ok = flush_pending(file);
    // An anonymous file stays open: it is named through its descriptor.
    if (!file.anonymous) {
        if (::close(file.fd) != 0)
            ok = false;
        file.fd = -1;
    }
    if (fault_now(Call::close_write))
        ok = false;
    // After a failure nothing is left to install, so install_written may follow only a close_write
    // that returned true.
    if (!ok)
        remove_scratch(file);
    return ok;
}

bool install_written(OutFile& file)
{
    if (fault_now(Call::install)) {
        remove_scratch(file);
        return false;
    }
    const std::string target = join(file.host_dir, file.target_name);
    bool placed = false;
    if (file.anonymous) {
        // linkat never replaces: a name already there is replaced through
        // a hidden scratch name and rename.
        if (!file.replaces) {
            // The path under /proc/self/fd is a symbolic link, and AT_SYMLINK_FOLLOW makes linkat
            // name the file behind it.
            placed = ::linkat(AT_FDCWD, descriptor_path(file.fd).c_str(), AT_FDCWD, target.c_str(),
                              AT_SYMLINK_FOLLOW) == 0;
            // EEXIST means that the name appeared after open_write looked, and the file then takes
            // the replacing route below.
            if (!placed && errno != EEXIST) {
                remove_scratch(file);
                return false;
            }
        }
        if (!placed && !name_scratch(file, [](const std::string& scratch_path, const OutFile& named) {
                return ::linkat(AT_FDCWD, descriptor_path(named.fd).c_str(), AT_FDCWD, scratch_path.c_str(),
                                AT_SYMLINK_FOLLOW) == 0
                           ? named.fd
                           : -1;
            })) {
            remove_scratch(file);
            return false;
        }
    }
    // rename swaps the name in one step, so other processes see either the old file or the
    // complete new one.
    if (!placed && ::rename(join(file.host_dir, file.scratch_name).c_str(), target.c_str()) != 0) {
        remove_scratch(file);
        return false;
    }
    FoldIndex& index = index_for(file.host_dir);
    if (!file.scratch_name.empty())
        index_remove(index, file.scratch_name);
    // The replaced entry may have been a link; removing it first lets the name be recorded anew as
    // a regular file.
    if (file.replaces)
        index_remove(index, file.target_name);
    index_add(index, file.target_name, EntryType::regular);
    // With the scratch name forgotten, the destructor has nothing left to delete.
    file.scratch_name.clear();
    if (file.anonymous) {
        ::close(file.fd); // its data went out with the writes; nothing is pending
        file.fd = -1;
    }
    return true;
}

void discard_written(OutFile& file) { remove_scratch(file); }

bool heap_allows(std::size_t) { return !fault_now(Call::alloc); }

// The bytes come back as zeros. A request for 0 bytes gives an empty vector, which is not the same
// as the empty optional of a failure.
std::optional<std::vector<std::uint8_t>> allocate_bytes(std::size_t bytes)
{
    if (fault_now(Call::alloc))
        return std::nullopt;
    try {
        return std::vector<std::uint8_t>(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace kcfgup::dos
