// The whole job on real file systems: each test mounts one (a loop image, a
// FUSE mount, tmpfs or overlayfs, images under the build folder), runs the
// golden whole-job cases and the per-file outcome table there through the
// end-to-end suite, checks what the file system does to the case of names,
// and unmounts again, also when a check fails. Where a mount is impossible
// the test says why and is skipped.
#include "build_kind.h"
#include "populations.h"
#include "read_only_cases.h"
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcfgup::test {
namespace {

// Every step that touches a FUSE mount is bounded: fusefat can spin on a
// damaged image.
constexpr const char* step_limit = "timeout -k 5 60 ";
constexpr const char* suite_limit = "timeout -k 5 400 ";

struct Kind {
    const char* name;
    bool fuse;
    bool loop;
    std::vector<std::string> tools;
    bool case_insensitive;
    bool decides_case; // lists names in a case of its own choosing
    bool kill_points;
};

const Kind kinds[] = {
    {"ext4", false, true, {"mkfs.ext4"}, false, false, false},
    {"xfs", false, true, {"mkfs.xfs"}, false, false, false},
    {"btrfs", false, true, {"mkfs.btrfs"}, false, false, false},
    {"tmpfs", false, false, {}, false, false, false},
    {"overlay", false, false, {}, false, false, false},
    {"fat", true, false, {"mkfs.vfat", "fusefat", "fsck.fat"}, true, false, true},
    {"exfat", true, true, {"mkfs.exfat", "mount.exfat-fuse", "fsck.exfat"}, true, false, true},
    {"ntfs", true, false, {"mkntfs", "ntfs-3g"}, false, false, false},
    {"ntfs_ignore_case", true, false, {"mkntfs", "lowntfs-3g"}, true, true, false},
    {"no_links_no_flags", true, false, {}, false, false, false},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// One mounted file system; the destructor takes down whatever was set up,
// in reverse order.
class Mount {
public:
    explicit Mount(const Kind& kind) : kind_(kind)
    {
        base_ = fs::path(KCFGUP_FS_WORK) / (std::string(kind.name) + "-" + std::to_string(::getpid()));
        std::error_code ignored;
        fs::remove_all(base_, ignored);
        fs::create_directories(base_);
        point_ = base_ / "mnt";
        fs::create_directories(point_);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount()
    {
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo)
            (*undo)();
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // Names of at most so many bytes, for the refusing mount.
    void limit_names(std::size_t longest) { longest_name_ = longest; }
    // Empty when mounted, else why not.
    std::string mount();
    // The file system's own check of its image after unmounting; empty when
    // it found nothing wrong or there is nothing to check.
    std::string unmount_and_check();

    // Empty when the file system is mounted read-only now, else why not.
    std::string remount_read_only();

    const fs::path& point() const { return point_; }
    const fs::path& image() const { return image_; }

private:
    bool run(const std::string& command, std::string& failure)
    {
        const Shell result = shell(step_limit + command);
        if (result.status != 0)
            failure = command + ": " + result.output;
        return result.status == 0;
    }
    void unmount_point()
    {
        const std::string tool = kind_.fuse ? "fusermount -u " : "umount ";
        if (shell(std::string(step_limit) + tool + quoted(point_)).status != 0)
            shell("umount -l " + quoted(point_));
    }
    std::string make_image(const std::string& size, const std::string& mkfs)
    {
        image_ = base_ / "image";
        std::string failure;
        run("truncate -s " + size + " " + quoted(image_), failure) && run(mkfs + " " + quoted(image_), failure);
        return failure;
    }
    std::string attach_loop()
    {
        const Shell attached = shell(std::string(step_limit) + "losetup -f --show " + quoted(image_));
        if (attached.status != 0)
            return "losetup: " + attached.output;
        loop_ = attached.output.substr(0, attached.output.find('\n'));
        undo_.push_back([this] { shell(std::string(step_limit) + "losetup -d " + loop_); });
        return {};
    }
    std::string mount_with(const std::string& command, const std::string& read_only = {})
    {
        read_only_command_ = read_only;
        std::string failure;
        if (!run(command, failure))
            return failure;
        mounted_ = true;
        undo_.push_back([this] {
            if (mounted_)
                unmount_point();
            mounted_ = false;
        });
        return {};
    }

    const Kind& kind_;
    fs::path base_;
    fs::path point_;
    fs::path image_;
    std::string loop_;
    bool mounted_ = false;
    std::string read_only_command_; // mounts a FUSE kind read-only again
    std::size_t longest_name_ = 0;
    std::vector<std::function<void()>> undo_;
};

std::string Mount::mount()
{
    const std::string name = kind_.name;
    const std::string at = quoted(point_);
    std::string failure;
    if (name == "tmpfs")
        return mount_with("mount -t tmpfs -o size=256m kcfgup-test " + at);
    if (name == "overlay") {
        // Upper and work directories on a tmpfs of their own, so that the
        // build folder's file system does not matter.
        const fs::path layers = base_ / "layers";
        fs::create_directories(layers);
        if (!run("mount -t tmpfs -o size=256m kcfgup-test " + quoted(layers), failure))
            return failure;
        undo_.push_back([this, layers] { shell(std::string(step_limit) + "umount " + quoted(layers)); });
        for (const char* dir : {"lower", "upper", "work"})
            fs::create_directories(layers / dir);
        return mount_with("mount -t overlay overlay -o lowerdir=" + (layers / "lower").string() +
                          ",upperdir=" + (layers / "upper").string() + ",workdir=" + (layers / "work").string() +
                          " " + at);
    }
    if (name == "no_links_no_flags" || name == "short_names") {
        const fs::path source = base_ / "source";
        fs::create_directories(source);
        const std::string limit =
            longest_name_ == 0 ? "" : "env REFUSING_FS_NAME_MAX=" + std::to_string(longest_name_) + " ";
        const std::string command = limit + KCFGUP_REFUSING_FS_BIN + " " + quoted(source) + " " + at;
        return mount_with(command, command + " -o ro");
    }
    if (name == "ext4" || name == "xfs" || name == "btrfs") {
        const std::string mkfs = name == "ext4" ? "mkfs.ext4 -q -F" : name == "xfs" ? "mkfs.xfs -q -f" : "mkfs.btrfs -q -f";
        if (!(failure = make_image(name == "ext4" ? "64M" : "320M", mkfs)).empty() || !(failure = attach_loop()).empty())
            return failure;
        return mount_with("mount " + loop_ + " " + at);
    }
    if (name == "fat") {
        if (!(failure = make_image("64M", "mkfs.vfat")).empty())
            return failure;
        return mount_with("fusefat -o rw+ " + quoted(image_) + " " + at, "fusefat -o ro " + quoted(image_) + " " + at);
    }
    if (name == "exfat") {
        if (!(failure = make_image("64M", "mkfs.exfat")).empty() || !(failure = attach_loop()).empty())
            return failure;
        return mount_with("mount.exfat-fuse " + loop_ + " " + at, "mount.exfat-fuse -o ro " + loop_ + " " + at);
    }
    if (!(failure = make_image("64M", "mkntfs -F -q -f")).empty())
        return failure;
    const std::string tool = name == "ntfs" ? "ntfs-3g -o " : "lowntfs-3g -o ignore_case,";
    return mount_with(tool + "rw " + quoted(image_) + " " + at, tool + "ro " + quoted(image_) + " " + at);
}

std::string Mount::remount_read_only()
{
    std::string failure;
    if (!kind_.fuse)
        return run("mount -o remount,ro " + quoted(point_), failure) ? std::string() : failure;
    unmount_point();
    mounted_ = false;
    if (!run(read_only_command_, failure))
        return failure;
    mounted_ = true;
    return {};
}

std::string Mount::unmount_and_check()
{
    if (mounted_)
        unmount_point();
    mounted_ = false;
    const std::string name = kind_.name;
    std::string command;
    if (name == "fat")
        command = "fsck.fat -n " + quoted(image_);
    else if (name == "exfat")
        command = "fsck.exfat -n " + loop_;
    if (command.empty())
        return {};
    const Shell checked = shell(step_limit + command);
    return checked.status == 0 ? std::string() : command + ":\n" + checked.output;
}

std::string why_not_here(const Kind& kind)
{
    if (::geteuid() != 0)
        return "mounting needs root";
    if (kind.fuse) {
        const int fd = ::open("/dev/fuse", O_RDWR);
        if (fd < 0)
            return std::string("no usable /dev/fuse: ") + std::strerror(errno);
        ::close(fd);
    }
    if (kind.loop && !fs::exists("/dev/loop-control"))
        return "no loop devices (/dev/loop-control is missing)";
    const std::string_view name = kind.name;
    if ((name == "no_links_no_flags" || name == "short_names") && std::string_view(KCFGUP_REFUSING_FS_BIN).empty())
        return "the refusing FUSE file system was not built (libfuse3-dev missing when configuring)";
    for (const std::string& tool : kind.tools)
        if (!have_tool(tool))
            return tool + " is not installed (tools/install-deps installs it)";
    return {};
}

enum class RenameRoad { no_replace, link_then_unlink, check_then_rename };

RenameRoad rename_road(const std::string& roads)
{
    if (roads.find("check then rename") != std::string::npos)
        return RenameRoad::check_then_rename;
    if (roads.find("link then unlink") != std::string::npos)
        return RenameRoad::link_then_unlink;
    return RenameRoad::no_replace;
}

// What the file system itself refuses, asked directly.
std::string roads_taken(const fs::path& dir)
{
    write_file(dir / "probe-a", "a");
    std::string rename_road = "rename(RENAME_NOREPLACE)";
    if (::renameat2(AT_FDCWD, (dir / "probe-a").c_str(), AT_FDCWD, (dir / "probe-b").c_str(), RENAME_NOREPLACE) == 0) {
        fs::rename(dir / "probe-b", dir / "probe-a");
    } else {
        const int flag_error = errno;
        rename_road = std::string("no RENAME_NOREPLACE (") + std::strerror(flag_error) + "), ";
        if (::link((dir / "probe-a").c_str(), (dir / "probe-b").c_str()) == 0) {
            rename_road += "link then unlink";
            fs::remove(dir / "probe-b");
        } else {
            rename_road += std::string("no hard links (") + std::strerror(errno) + "), check then rename";
        }
    }
    std::string file_road = "O_TMPFILE";
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0)
        ::close(fd);
    else
        file_road = std::string("hidden scratch name (O_TMPFILE: ") + std::strerror(errno) + ")";
    fs::remove(dir / "probe-a");
    return "renames: " + rename_road + "; new files: " + file_road;
}

// The end-to-end suite's own cases, run with their scratch directories on
// the mounted file system.
Shell run_e2e(const Kind& kind, const fs::path& dir, const std::string& filter)
{
    std::string environment = "TMPDIR=" + quoted(dir) + " ";
    if (kind.decides_case)
        environment += "KCFGUP_TEST_FOLD_NAMES=1 ";
    return shell(environment + suite_limit + KCFGUP_E2E_BIN + " --gtest_brief=1 --gtest_filter='" + filter + "'");
}

// From the closing "[  PASSED  ] N tests." of a test program's output.
int tests_passed(const std::string& output)
{
    const std::string mark = "[  PASSED  ] ";
    const std::size_t at = output.rfind(mark);
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + mark.size());
}

// The end of an inner run's output, with GoogleTest's skip marks reworded:
// CTest takes one anywhere in a test's output for that test's own skip, and
// would report a failing mount as skipped.
std::string tail_of(const std::string& text, std::size_t keep = 6000)
{
    std::string tail = text.size() <= keep ? text : "...\n" + text.substr(text.size() - keep);
    constexpr std::string_view mark = "[  SKIPPED ]";
    for (std::size_t at = tail.find(mark); at != std::string::npos; at = tail.find(mark, at))
        tail.replace(at, mark.size(), "[ skipped inside ]");
    return tail;
}

// Names in one directory, as listed.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string folded_name(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

// A typed spelling other than the disk's finds its file, the result is the
// same as on ext4, and new names are spelled like their source where the
// file system keeps what it is given.
void check_case_handling(const Kind& kind, const fs::path& root)
{
    const fs::path dir = root / "case" / "komu";
    fs::create_directories(dir);
    const Bytes lower = old_voice("2.20", 478, 1);
    const Bytes mixed = old_kef("2.21", 600, 2);
    write_file(dir / "komu.kvf", lower);
    write_file(dir / "Mixed.Kef", mixed);

    RunResult run = run_kcfgup(root / "case", {"KOMU\\KOMU.KVF"});
    EXPECT_EQ(run.output, banner() + "KOMU\\KOMU.KVF converted to 2.3 format.\n" + closing());
    run = run_kcfgup(root / "case", {"KOMU\\KOMU.KVF"});
    EXPECT_EQ(run.output, banner() + "KOMU\\KOMU.KVF not converted: Already 2.3 format file.\n" + closing());
    run = run_kcfgup(root / "case", {"komu"});
    EXPECT_EQ(run.output, banner() + "KOMU\\KOMU.KVF not converted: Already 2.3 format file.\n" +
                              "KOMU\\MIXED.KEF converted to 2.3 format.\n" + closing());

    const std::vector<std::string> spelled = names_in(dir);
    std::printf("[%s] names after the runs: %s\n", kind.name, joined(spelled).c_str());
    const std::vector<std::string> as_given = {"Mixed.Ke1", "Mixed.Kef", "komu.kv1", "komu.kvf"};
    if (!kind.decides_case) {
        EXPECT_EQ(spelled, as_given);
    } else {
        std::vector<std::string> folded;
        std::vector<std::string> folded_given;
        for (const std::string& name : spelled)
            folded.push_back(folded_name(name));
        for (const std::string& name : as_given)
            folded_given.push_back(folded_name(name));
        std::sort(folded.begin(), folded.end());
        std::sort(folded_given.begin(), folded_given.end());
        EXPECT_EQ(folded, folded_given);
    }
    EXPECT_EQ(as_string(read_file(dir / "komu.kv1")), as_string(lower));
    EXPECT_EQ(as_string(read_file(dir / "komu.kvf")), as_string(expected_voice_230(lower)));
    EXPECT_EQ(as_string(read_file(dir / "Mixed.Kef")), as_string(expected_kef_230(mixed)));

    // No case twins: the second spelling is the same file.
    if (kind.case_insensitive) {
        write_file(dir / "twin.kvf", "one");
        EXPECT_TRUE(fs::exists(dir / "TWIN.KVF"));
        EXPECT_EQ(names_in(dir).size(), as_given.size() + 1);
    }
}

// Named as the layer names a file under construction where O_TMPFILE is
// refused, beside PANEL1.KEF: no search may ever find it.
constexpr const char* planted_scratch = ".PANEL1.KE9.kcfgup-4242-0";

// A small mixed directory: every revision of both kinds, earlier backups,
// upper- and lower-case names, a stale temporary file and a planted scratch
// file.
Population make_small_population(const fs::path& dir)
{
    const Population population = make_population(dir, {.count = 12, .earlier_backup = {1, 4}, .stale_alone = 1});
    write_file(dir / planted_scratch, "scratch file left by a kill");
    return population;
}

// Kills the seam build at points spread over a run, then lets a run finish
// the job: nothing is lost or torn at any time, and one run after the kill
// ends in exactly the state of a run that nothing interrupted.
void check_kill_points(const fs::path& root, int points)
{
    const fs::path counted = root / "kill-count";
    const Population population = make_small_population(counted / "komu");
    RunOptions seam;
    seam.seam = true;
    const unsigned long total = calls_of_a_run(counted, {"komu"}, seam);
    const Listing expected = listing(counted / "komu");
    EXPECT_TRUE(holds(expected, planted_scratch, "scratch file left by a kill"));
    for (const auto& [name, bytes] : population.stale_alone)
        EXPECT_TRUE(holds(expected, final_name(name), bytes)) << name;
    EXPECT_EQ(unfinished(population, expected), "");
    fs::remove_all(counted);
    int killed_runs = 0;
    for (int i = 0; i < points; ++i) {
        const unsigned long at = 1 + (total - 1) * static_cast<unsigned long>(i) / static_cast<unsigned long>(points);
        SCOPED_TRACE("killed before call " + std::to_string(at) + " of " + std::to_string(total));
        const fs::path scratch = root / ("kill-" + std::to_string(i));
        make_small_population(scratch / "komu");
        RunOptions killer = seam;
        killer.environment = {{"KCFGUP_KILL_AT", std::to_string(at)}};
        if (run_kcfgup(scratch, {"komu"}, killer).status == killed_status)
            ++killed_runs;
        EXPECT_EQ(unsafe_names(population, listing(scratch / "komu")), "") << "after the kill";

        const RunResult completing = run_kcfgup(scratch, {"komu"});
        EXPECT_EQ(completing.output.find("KCFGUP"), std::string::npos) << completing.output;
        const Listing done = listing(scratch / "komu");
        EXPECT_EQ(unsafe_names(population, done), "") << "after the completing run";
        EXPECT_EQ(done, expected) << "one run after the kill did not finish the job";
        fs::remove_all(scratch);
    }
    EXPECT_GE(killed_runs, points - 1);
}

// The road of a device is learnt at its first rename: after that each
// rename is one call (the check of the last road aside). The leak checker
// of a sanitized build cannot run under ptrace, hence its option.
void check_calls_per_rename(const fs::path& root, RenameRoad road)
{
    const fs::path dir = root / "per-rename" / "komu";
    fs::create_directories(dir);
    constexpr int files = 6; // each renamed twice: to its backup, then in the sweep
    for (int i = 0; i < files; ++i)
        write_file(dir / ("V" + std::to_string(i) + ".KVF"), old_voice("2.20", 478, static_cast<std::uint8_t>(i)));
    const fs::path trace = root / "per-rename" / "trace";
    const Shell traced = shell("cd " + quoted(root / "per-rename") + " && ASAN_OPTIONS=detect_leaks=0 " + step_limit + "strace -qq -o " + quoted(trace) +
                               " -e trace=renameat2,linkat " + KCFGUP_BIN + " komu </dev/null");
    ASSERT_EQ(traced.status, 0) << traced.output;
    int no_replace = 0;
    int links = 0;
    for (const std::string& line : lines_of(as_string(read_file(trace)))) {
        no_replace += line.rfind("renameat2(", 0) == 0;
        // Naming a nameless file is a link too; it is no rename.
        const bool names_nameless =
            line.find("/proc/self/fd/") != std::string::npos || line.find("AT_EMPTY_PATH") != std::string::npos;
        links += line.rfind("linkat(", 0) == 0 && !names_nameless;
    }
    const int renames = 2 * files;
    // The portable build has no RENAME_NOREPLACE: where links are, each
    // rename links, and so does each new file as it takes its name from a
    // scratch name, which never replaces a name taken meanwhile.
    const int no_flag = linux_calls ? 1 : 0;
    switch (road) {
    case RenameRoad::no_replace:
        EXPECT_EQ(no_replace, linux_calls ? renames : 0);
        EXPECT_EQ(links, linux_calls ? 0 : renames + files);
        break;
    case RenameRoad::link_then_unlink:
        EXPECT_EQ(no_replace, no_flag);
        EXPECT_EQ(links, renames + files);
        break;
    case RenameRoad::check_then_rename:
        EXPECT_EQ(no_replace, no_flag);
        EXPECT_EQ(links, 1);
        break;
    }
    fs::remove_all(root / "per-rename");
}

// A long name in UTF-8: the hidden scratch name beside it holds a cut of it,
// which exFAT refuses unless the cut falls between two characters.
void check_long_name(const fs::path& root)
{
    const fs::path dir = root / "long";
    fs::create_directories(dir);
    std::string stem = "y";
    for (int i = 0; i < 80; ++i)
        stem += "\u20ac";
    const Bytes old = old_voice("2.20");
    write_file(dir / (stem + ".kvf"), old);
    const RunResult run = run_kcfgup(dir, {});
    EXPECT_NE(run.output.find(" converted to 2.3 format."), std::string::npos) << run.output;
    EXPECT_EQ(as_string(read_file(dir / (stem + ".kvf"))), as_string(expected_voice_230(old)));
    EXPECT_EQ(as_string(read_file(dir / (stem + ".kv1"))), as_string(old));
}


// Names at the limit of 255 bytes (FAT's long names) or of 255 UTF-16
// units, far more bytes (exFAT, NTFS): their hidden parked names are cut
// to fit, so an earlier backup is replaced, a restore moves the conversion
// away, and the restore's plan says what the restore does. Which names the
// file system refuses, and why; empty where it took all.
std::string check_long_names(const fs::path& root)
{
    const std::string stems[] = {std::string(250, 'k'), repeated("\xe8\xaa\x9e", 240), // 語
                                 repeated("\xc3\xa9", 251)};                         // é
    std::string refused;
    for (const std::string& stem : stems) {
        const fs::path dir = root / "long-names";
        fs::create_directories(dir);
        const fs::path original = dir / (stem + ".kvf");
        const int fd = ::open(original.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) {
            refused += std::string(refused.empty() ? "" : "; ") + "a name of " +
                       std::to_string(original.filename().string().size()) + " bytes: " + std::strerror(errno);
            continue;
        }
        ::close(fd);
        SCOPED_TRACE(stem);
        const Bytes voice = old_voice("2.20");
        write_file(original, voice);
        write_file(dir / (stem + ".kv1"), "earlier backup");
        const std::string shown = "LONG-NAMES\\" + folded_name(stem);
        const RunResult run = run_kcfgup(root, {"long-names"});
        EXPECT_EQ(run.output, banner() + shown + ".KVF converted to 2.3 format.\n" + closing()) << run.errors;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(as_string(read_file(original)), as_string(expected_voice_230(voice)));
        EXPECT_EQ(as_string(read_file(dir / (stem + ".kv1"))), as_string(voice));

        const RunResult plan = run_kcfgup(root, {"--restore", "--dry-run", "long-names"});
        EXPECT_EQ(plan.output, shown + ".KVF: would be restored from " + shown +
                                   ".KV1\n\n1 file would be restored, 0 left alone.\n");
        const RunResult restore = run_kcfgup(root, {"--restore", "long-names"});
        EXPECT_EQ(restore.output, shown + ".KVF: restored from " + shown + ".KV1\n\n1 file restored, 0 left alone.\n")
            << restore.errors;
        EXPECT_EQ(restore.status, 0);
        EXPECT_EQ(names_in(dir).size(), 1u);
        EXPECT_EQ(as_string(read_file(original)), as_string(voice));
        fs::remove_all(dir);
    }
    return refused;
}

// A link read after the file it leads to was set aside, where each new file
// ends its batch (no nameless files: ntfs-3g, FUSE mounts that refuse them):
// the plan foresees the run's Code 3 with its reason, and where new files
// wait nameless, the conversion of both.
void check_link_after_its_file(const Kind& kind, const fs::path& root)
{
    const fs::path dir = root / "linked";
    fs::create_directories(dir);
    write_file(dir / "J.KEF", old_kef("2.20", 600));
    std::error_code refused;
    fs::create_symlink("J.KEF", dir / "L.KEF", refused);
    if (refused) {
        std::printf("[%s] no symbolic links: a link read after its file is not checked\n", kind.name);
        return;
    }
    const RunResult plan = run_kcfgup(dir, {"--dry-run"});
    const RunResult run = run_kcfgup(dir, {});
    const std::string reason = "L.KEF: cannot open: a symbolic link to J.KEF, which this run set aside earlier; the "
                               "link is left as it is";
    const bool coded = run.output.find("L.KEF        not converted.  Code: 3\n") != std::string::npos;
    std::printf("[%s] a link read after its file: %s\n", kind.name, coded ? "Code 3" : "converted");
    // Names as the disk spells them, which is its own choice on some.
    if (coded) {
        EXPECT_NE(folded_name(run.errors).find(folded_name("kcfgup: " + reason + "\n")), std::string::npos)
            << run.errors;
        EXPECT_NE(folded_name(plan.output).find(folded_name("L.KEF: would fail with Code 3: " + reason + "\n")),
                  std::string::npos)
            << plan.output;
    } else {
        EXPECT_NE(run.output.find("L.KEF        converted to 2.3 format.\n"), std::string::npos) << run.output;
        EXPECT_NE(plan.output.find("L.KEF: revision 2.20: would "), std::string::npos) << plan.output;
        EXPECT_EQ(plan.output.find("would fail with Code "), std::string::npos) << plan.output;
    }
}

// exFAT's table of capitals leaves some letters that Unicode's takes up
// (U+01C5 and U+01C4 are two names there): the earlier backup that the fold
// finds is named as the disk spells it, by the plan as by the run.
void check_backup_spelled_as_on_disk(const fs::path& root)
{
    const fs::path dir = root / "spelled";
    fs::create_directories(dir);
    const Bytes old = old_voice("2.20");
    write_file(dir / "\u01c5.kvf", old);
    write_file(dir / "\u01c4.KV1", "earlier");
    if (names_in(dir).size() != 2) {
        std::printf("U+01C5 and U+01C4 are one name here: the backup's spelling is not checked\n");
        return;
    }
    const RunResult plan = run_kcfgup(dir, {"--dry-run", "."});
    EXPECT_NE(plan.output.find("the original would become .\\\u01c4.KV1 (replacing the earlier .\\\u01c4.KV1, "),
              std::string::npos)
        << plan.output;
    const RunResult run = run_kcfgup(dir, {"."});
    EXPECT_NE(run.errors.find("\u01c4.KV1: the earlier backup was replaced"), std::string::npos) << run.errors;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"\u01c4.KV1", "\u01c5.kvf"}));
    EXPECT_EQ(as_string(read_file(dir / "\u01c4.KV1")), as_string(old));
}

class OnFileSystem : public testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Mounted, OnFileSystem, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(OnFileSystem, WholeJobOutcomesCaseAndKills)
{
    const Kind& kind = GetParam();
    if (const std::string reason = why_not_here(kind); !reason.empty())
        GTEST_SKIP() << kind.name << ": " << reason;
    Mount mount(kind);
    if (const std::string failure = mount.mount(); !failure.empty())
        GTEST_SKIP() << kind.name << " cannot be mounted here: " << failure;
    const fs::path root = mount.point();

    const std::string roads = roads_taken(root);
    std::printf("[%s] %s\n", kind.name, roads.c_str());

    // The stop table copies its folder for every row, which fusefat's
    // copy refuses (and takes minutes over); exFAT is the FUSE mount there.
    const std::string stops = std::string_view(kind.name) == "fat" ? "" : ":Roads/StopRoads.EveryLineIsTrue*";
    const Shell cases = run_e2e(kind, root,
                                "WholeJob.*:Roads/PerFileWriting.EveryOutcomeLeavesItsNamesOnDisk/*:"
                                "Roads/PerFileWriting.WhatStandsUnderTheTemporaryName*:"
                                "Restore.GivesBack*:Restore.LeavesAlone*:Restore.RowsWith*:DryRun.ForeseesEvery*:"
                                "DryRun.ImmutableAnd*:DryRun.AnEarlierBackupParked*:Restore.PlanForeseesImm*:"
                                "Roads/Meanwhile.AnotherProgramsChangeIsNeverReportedConverted/Nameless:"
                                "Restore.TwoNamesOfOneFile*:Restore.WhatACutRestoreParked*" +
                                    stops);
    EXPECT_EQ(cases.status, 0) << tail_of(cases.output);
    // The golden runs, the table on each road, a run and its restore.
    EXPECT_GE(tests_passed(cases.output), 8) << tail_of(cases.output);

    check_case_handling(kind, root);
    if (std::string_view(kind.name) != "fat") // fusefat takes ASCII names only
        check_long_name(root);
    if (std::string_view(kind.name) == "exfat")
        check_backup_spelled_as_on_disk(root);
    check_link_after_its_file(kind, root);

    if (kind.kill_points)
        check_kill_points(root, 12);

    if (have_tool("strace")) {
        check_calls_per_rename(root, rename_road(roads));
    } else {
        ADD_FAILURE() << "strace is not installed (tools/install-deps installs it): calls per rename not counted";
    }

    // A read-only medium: every change is refused, and nothing changes.
    const fs::path stage = root / "ro";
    stage_read_only_cases(stage);
    const Listing before = listing(stage);
    if (const std::string failure = mount.remount_read_only(); !failure.empty()) {
        ADD_FAILURE() << "cannot mount read-only again: " << failure;
    } else {
        const RunResult refused = run_kcfgup(root, {"ro", "/i"});
        EXPECT_EQ(refused.output, read_only_screen());
        // Names as the disk spells them, which is its own choice on some.
        EXPECT_EQ(folded_name(refused.errors), folded_name(read_only_errors()));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(listing(stage), before);
    }

    EXPECT_EQ(mount.unmount_and_check(), "");
}

// Where a replacing rename may not survive a power cut (the FUSE mounts
// here), set-asides park the file they replace.
TEST_P(OnFileSystem, LongNamesKeepTheirParkedNamesWithinTheLimit)
{
    const Kind& kind = GetParam();
    if (const std::string reason = why_not_here(kind); !reason.empty())
        GTEST_SKIP() << kind.name << ": " << reason;
    if (!kind.fuse)
        GTEST_SKIP() << kind.name << ": its replacing rename survives a power cut, so nothing is parked "
                                     "(the end-to-end suite forces parking there)";
    // Plain mv and rm show it: four renames of names this long in one
    // folder leave fusefat's folder with a duplicate entry and a backup
    // holding another file's bytes.
    if (std::string_view(kind.name) == "fat")
        GTEST_SKIP() << "fusefat damages its folders with names of about 240 characters";
    Mount mount(kind);
    if (const std::string failure = mount.mount(); !failure.empty())
        GTEST_SKIP() << kind.name << " cannot be mounted here: " << failure;
    const std::string refused = check_long_names(mount.point());
    if (!refused.empty())
        std::printf("[%s] refused: %s\n", kind.name, refused.c_str());
    EXPECT_EQ(refused.find("250 bytes"), std::string::npos) << refused;
    EXPECT_EQ(mount.unmount_and_check(), "");
}


// A file system of short names (ecryptfs takes 143 bytes; the refusing
// mount takes as few as it is told). Hidden names keep within its own
// limit: a name whose parked name would pass it is converted and restored.
// Where even the cut parked name passes it, the plan says what the run and
// the restore say.
TEST(ShortNames, HiddenNamesKeepWithinTheFileSystemsOwnLimit)
{
    static const Kind kind{"short_names", true, false, {}, false, false, false};
    if (const std::string reason = why_not_here(kind); !reason.empty())
        GTEST_SKIP() << reason;
    const std::size_t host = machine_name().size();
    if (host > 40)
        GTEST_SKIP() << "this machine's name leaves no room in short names: " << machine_name();
    const Bytes voice = old_voice("2.20");
    {
        Mount mount(kind);
        mount.limit_names(120);
        if (const std::string failure = mount.mount(); !failure.empty())
            GTEST_SKIP() << "the refusing mount cannot be mounted here: " << failure;
        const fs::path dir = mount.point() / "short";
        fs::create_directories(dir);
        const std::string stem(110, 'n');
        write_file(dir / (stem + ".kvf"), voice);
        write_file(dir / (stem + ".kv1"), "earlier backup");
        const std::string shown = "SHORT\\" + folded_name(stem);
        const RunResult run = run_kcfgup(mount.point(), {"short"});
        EXPECT_EQ(run.output, banner() + shown + ".KVF converted to 2.3 format.\n" + closing()) << run.errors;
        const RunResult plan = run_kcfgup(mount.point(), {"--restore", "--dry-run", "short"});
        EXPECT_EQ(plan.output, shown + ".KVF: would be restored from " + shown +
                                   ".KV1\n\n1 file would be restored, 0 left alone.\n");
        const RunResult restore = run_kcfgup(mount.point(), {"--restore", "short"});
        EXPECT_EQ(restore.output, shown + ".KVF: restored from " + shown + ".KV1\n\n1 file restored, 0 left alone.\n")
            << restore.errors;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{stem + ".kvf"});
        EXPECT_EQ(as_string(read_file(dir / (stem + ".kvf"))), as_string(voice));
    }
    Mount mount(kind);
    // Room for a scratch name beside a name of 24 bytes, none for a parked one.
    mount.limit_names(34 + host);
    if (const std::string failure = mount.mount(); !failure.empty())
        GTEST_SKIP() << "the refusing mount cannot be mounted here: " << failure;
    const fs::path dir = mount.point() / "short";
    fs::create_directories(dir);
    const std::string name = "ABCDEFGHIJKLMNOPQRST";
    const std::string reason = "kcfgup: short/" + name + ".KV1: cannot delete the earlier backup: File name too long\n";
    write_file(dir / (name + ".KVF"), voice);
    write_file(dir / (name + ".KV1"), "earlier backup");
    const RunResult plan = run_kcfgup(mount.point(), {"--dry-run", "short"});
    EXPECT_EQ(plan.output, "SHORT\\" + name + ".KVF: revision 2.20: would fail with Code 6: cannot delete the earlier "
                           "backup: short/" + name + ".KV1: File name too long\n\n0 files would be converted, 0 set "
                           "aside, 0 left alone, 1 would fail with a Code.\n");
    EXPECT_EQ(plan.status, 1);
    const RunResult run = run_kcfgup(mount.point(), {"short"});
    EXPECT_EQ(run.output, banner() + "SHORT\\" + name + ".KVF not converted.  Code: 6\n" + closing());
    EXPECT_TRUE(run.errors.starts_with(reason)) << run.errors;
    EXPECT_EQ(run.status, 1);

    // The conversion beside its backup: the restore cannot move it away.
    write_file(dir / (name + ".KV1"), voice);
    write_file(dir / (name + ".KVF"), expected_voice_230(voice));
    const RunResult restore_plan = run_kcfgup(mount.point(), {"--restore", "--dry-run", "short"});
    const RunResult restore = run_kcfgup(mount.point(), {"--restore", "short"});
    const std::string line = "SHORT\\" + name + ".KVF: not restored from SHORT\\" + name + ".KV1\n";
    EXPECT_EQ(restore.output, line + "\n0 files restored, 1 left alone.\n");
    EXPECT_EQ(restore_plan.output, "SHORT\\" + name + ".KVF: would not be restored from SHORT\\" + name +
                                       ".KV1\n\n0 files would be restored, 1 left alone.\n");
    EXPECT_EQ(restore_plan.errors, restore.errors);
    EXPECT_EQ(restore_plan.status, 1);
    EXPECT_EQ(restore.status, 1);
    EXPECT_EQ(as_string(read_file(dir / (name + ".KV1"))), as_string(voice));
    EXPECT_EQ(as_string(read_file(dir / (name + ".KVF"))), as_string(expected_voice_230(voice)));
}

} // namespace
} // namespace kcfgup::test
