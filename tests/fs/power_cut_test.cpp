// Power cuts on real file systems. The seam build is stopped at points
// spread over its calls and on either side of each of its syncs; the
// journal is then made to commit, as any other process's fsync makes it,
// and the loop image is copied while nothing writes to the device: the copy
// is the disk as a power cut at that instant leaves it. Mounted, the copy
// must hold every original whole and nothing torn under a name the product
// or a rerun reads, and one run of the shipped program over it must end as
// an uninterrupted run ends.
#include "build_kind.h"
#include "populations.h"
#include "shell_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kcfgup::test {
namespace {

constexpr const char* step_limit = "timeout -k 5 120 ";

struct Kind {
    const char* name;
    const char* mkfs;
    const char* size;
    const char* mount_options;
    const char* copy_options;
};

// Lazy inode-table zeroing and btrfs's asynchronous discard write to the
// device on their own, which would keep any copy from being one instant.
// btrfs commits its transactions on a timer of commit= seconds.
const Kind kinds[] = {
    {"ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "128M", "defaults", "defaults"},
    {"xfs", "mkfs.xfs -q -f", "320M", "defaults", "nouuid"},
    {"btrfs", "mkfs.btrfs -q -f", "160M", "commit=1,nodiscard", "nodiscard"},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// Background writeback would put some of a killed run's data on the disk
// and hide a missing sync; it is held for the test. The values found are
// kept in a file too, so that the clean-up after a crashed test can put
// them back.
class WritebackHeld {
public:
    explicit WritebackHeld(const fs::path& saved) : saved_(saved)
    {
        std::ifstream kept(saved_);
        if (!(kept >> interval_ >> expiry_)) {
            interval_ = read_setting(interval_path);
            expiry_ = read_setting(expiry_path);
            std::ofstream(saved_) << interval_ << ' ' << expiry_ << '\n';
        }
        if (interval_.empty() || expiry_.empty()) {
            failure = "cannot read /proc/sys/vm/dirty_*_centisecs";
            return;
        }
        held_ = true;
        if (!write_setting(interval_path, "0") || !write_setting(expiry_path, "360000"))
            failure = std::string("cannot hold background writeback: ") + interval_path + " or " + expiry_path +
                      " cannot be written";
    }
    WritebackHeld(const WritebackHeld&) = delete;
    WritebackHeld& operator=(const WritebackHeld&) = delete;
    ~WritebackHeld()
    {
        if (held_ && write_setting(interval_path, interval_) && write_setting(expiry_path, expiry_))
            fs::remove(saved_);
    }
    std::string failure;

private:
    static constexpr const char* interval_path = "/proc/sys/vm/dirty_writeback_centisecs";
    static constexpr const char* expiry_path = "/proc/sys/vm/dirty_expire_centisecs";
    static std::string read_setting(const char* path)
    {
        std::string value;
        std::ifstream(path) >> value;
        return value;
    }
    static bool write_setting(const char* path, const std::string& value)
    {
        std::ofstream out(path);
        out << value << '\n';
        out.flush();
        return static_cast<bool>(out);
    }
    fs::path saved_;
    std::string interval_;
    std::string expiry_;
    bool held_ = false;
};

// An image on a loop device, mounted; taken down in reverse order.
class Disk {
public:
    Disk(fs::path image, fs::path point) : image_(std::move(image)), point_(std::move(point))
    {
        fs::create_directories(point_);
    }
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    ~Disk() { take_down(); }

    // Empty when attached, else why not.
    std::string attach()
    {
        const Shell attached = shell(std::string(step_limit) + "losetup -f --show " + quoted(image_));
        if (attached.status != 0)
            return "losetup: " + attached.output;
        loop_ = attached.output.substr(0, attached.output.find('\n'));
        return {};
    }
    std::string mount(const std::string& options)
    {
        const Shell mounted = shell(std::string(step_limit) + "mount -o " + options + " " + loop_ + " " + quoted(point_));
        if (mounted.status != 0)
            return "mount -o " + options + ": " + mounted.output;
        mounted_ = true;
        return {};
    }
    void take_down()
    {
        if (mounted_ && shell(std::string(step_limit) + "umount " + quoted(point_)).status != 0)
            shell("umount -l " + quoted(point_));
        mounted_ = false;
        if (!loop_.empty())
            shell(std::string(step_limit) + "losetup -d " + loop_);
        loop_.clear();
    }

    const fs::path& image() const { return image_; }
    const fs::path& point() const { return point_; }
    const std::string& loop() const { return loop_; }

private:
    fs::path image_;
    fs::path point_;
    std::string loop_;
    bool mounted_ = false;
};

std::string why_not_here(const Kind& kind)
{
    if (::geteuid() != 0)
        return "loop mounts need root";
    if (!fs::exists("/dev/loop-control"))
        return "no loop devices (/dev/loop-control is missing)";
    const std::string mkfs(kind.mkfs);
    for (const std::string& tool : {mkfs.substr(0, mkfs.find(' ')), std::string("losetup"), std::string("strace")})
        if (!have_tool(tool))
            return tool + " is not installed (tools/install-deps check installs it)";
    return {};
}

// Every revision, voice and KEF files of many lengths, earlier backups,
// lower-case names; the same files every time it is called.
Population make_files(const fs::path& dir) { return make_population(dir, {.count = 150, .earlier_backup = {1, 7}}); }

bool syncfs_at(const fs::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const bool synced = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return synced;
}

// The device's counts of writes and discards done, while none is in
// flight; empty otherwise.
std::string device_writes(const std::string& loop)
{
    std::ifstream stat("/sys/block/" + fs::path(loop).filename().string() + "/stat");
    std::vector<std::string> fields;
    for (std::string field; stat >> field;)
        fields.push_back(field);
    if (fields.size() < 9 || fields[8] != "0")
        return {};
    std::string counts = fields[4] + " " + fields[5] + " " + fields[6];
    for (std::size_t i = 11; i < 15 && i < fields.size(); ++i)
        counts += " " + fields[i];
    return counts;
}

// Copies the image while the device takes no write, so that the copy is
// one instant of the disk; empty when done, else why not.
std::string copy_at_one_instant(const Disk& disk, const fs::path& to)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string before = device_writes(disk.loop());
        const Shell copied = shell(std::string(step_limit) + "cp --sparse=always " + quoted(disk.image()) + " " + quoted(to));
        if (copied.status != 0)
            return "cp: " + copied.output;
        if (!before.empty() && before == device_writes(disk.loop()))
            return {};
        ::usleep(100000);
    }
    return "the device was written to during every one of 20 copies (/sys/block/" +
           fs::path(disk.loop()).filename().string() + "/stat)";
}

std::uint64_t btrfs_generation(const fs::path& image)
{
    std::uint64_t generation = 0;
    std::ifstream in(image, std::ios::binary);
    in.seekg(65536 + 72); // the primary superblock's generation
    in.read(reinterpret_cast<char*>(&generation), sizeof generation);
    return generation;
}

// As another process's fsync or the journal's own timer commits it: the
// metadata changed so far reaches the disk, written file data only where the
// file system's rules write it with the metadata.
std::string commit_journal(const Kind& kind, const Disk& disk)
{
    const fs::path unrelated = disk.point() / "unrelated";
    const int fd = ::open(unrelated.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const bool synced = fd >= 0 && ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!synced)
        return std::string("fsync of an unrelated file: ") + std::strerror(errno);
    if (std::string_view(kind.name) != "btrfs")
        return {};
    // btrfs's fsync writes that file's log only; the transaction that holds
    // the renames commits on the timer (commit=1), or at once when asked.
    const int dir = ::open(disk.point().c_str(), O_RDONLY | O_DIRECTORY);
    __u64 transaction = 0;
    const bool committed = dir >= 0 && ::ioctl(dir, BTRFS_IOC_START_SYNC, &transaction) == 0 &&
                           ::ioctl(dir, BTRFS_IOC_WAIT_SYNC, &transaction) == 0;
    if (dir >= 0)
        ::close(dir);
    if (committed)
        return {};
    std::uint64_t generation = btrfs_generation(disk.image());
    int quiet_polls = 0;
    for (int poll = 0; poll < 200 && quiet_polls < 25; ++poll) {
        ::usleep(100000);
        const std::uint64_t now = btrfs_generation(disk.image());
        quiet_polls = now == generation ? quiet_polls + 1 : 0;
        generation = now;
    }
    return quiet_polls < 25 ? "btrfs kept committing for 20 s" : std::string();
}

RunOptions seam_run(const std::string& kill_at)
{
    RunOptions options;
    options.seam = true;
    options.environment = {{"KCFGUP_KILL_AT", kill_at}};
    return options;
}

// The calls of a full run and, for each of its syncs, the first call by
// which that sync has been made: killed before call N-1 the run has not
// made it, killed before call N it has. Each run is traced afresh, on a
// fresh copy of the files, with the syncs real.
struct Plan {
    unsigned long total = 0;
    std::vector<unsigned long> synced_by;
};

Plan plan_cuts(const fs::path& root, const fs::path& side)
{
    const fs::path trace = side / "trace";
    const fs::path calls = side / "calls";
    const auto run_traced = [&](unsigned long kill_at) {
        const fs::path probe = root / "probe";
        make_files(probe / "komu");
        fs::remove(calls);
        // The leak checker of a sanitized build cannot run under ptrace.
        shell("cd " + quoted(probe) + " && KCFGUP_KILL_AT=" + std::to_string(kill_at) + " KCFGUP_CALLS_OUT=" +
              quoted(calls) + " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " + step_limit +
              "strace -f -qq -o " + quoted(trace) + " -e trace=syncfs " + KCFGUP_SEAM_BIN + " komu </dev/null");
        fs::remove_all(probe);
        const std::string traced = as_string(read_file(trace));
        int syncs = 0;
        for (std::size_t at = 0; (at = traced.find("syncfs(", at)) != std::string::npos; at += 7)
            ++syncs;
        return syncs;
    };
    Plan plan;
    const int syncs = run_traced(0);
    plan.total = std::stoul("0" + as_string(read_file(calls)));
    unsigned long low = 1;
    for (int sync = 1; sync <= syncs; ++sync) {
        unsigned long high = plan.total + 1;
        while (low < high) {
            const unsigned long middle = low + (high - low) / 2;
            if (run_traced(middle) >= sync)
                high = middle;
            else
                low = middle + 1;
        }
        plan.synced_by.push_back(low);
    }
    return plan;
}

class PowerCut : public testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(OnImage, PowerCut, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(PowerCut, EveryCutLeavesWholeFilesAndOneRerunFinishes)
{
    SKIP_WITHOUT_LINUX_CALLS("syncfs, around which the cuts are placed");
    const Kind& kind = GetParam();
    if (const std::string reason = why_not_here(kind); !reason.empty())
        GTEST_SKIP() << kind.name << ": " << reason;
    const fs::path work = KCFGUP_POWER_CUT_WORK;
    const fs::path base = work / (std::string(kind.name) + "-" + std::to_string(::getpid()));
    std::error_code ignored;
    fs::remove_all(base, ignored);
    fs::create_directories(base);
    struct Cleanup {
        fs::path dir;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{base};
    const WritebackHeld held(work / "vm-saved");
    if (!held.failure.empty())
        GTEST_SKIP() << held.failure;

    Disk disk(base / "image", base / "mnt");
    const Shell made = shell(std::string(step_limit) + "truncate -s " + kind.size + " " + quoted(disk.image()) + " && " +
                             kind.mkfs + " " + quoted(disk.image()));
    ASSERT_EQ(made.status, 0) << made.output;
    if (const std::string failure = disk.attach(); !failure.empty())
        GTEST_SKIP() << "no usable loop device: " << failure;
    if (const std::string failure = disk.mount(kind.mount_options); !failure.empty())
        GTEST_SKIP() << kind.name << " cannot be mounted here: " << failure;
    const fs::path root = disk.point();

    const Population population = make_files(root / "uninterrupted" / "komu");
    run_kcfgup(root / "uninterrupted", {"komu"});
    const Listing uninterrupted = listing(root / "uninterrupted" / "komu");
    EXPECT_EQ(unfinished(population, uninterrupted), "") << "the uninterrupted run";

    const Plan plan = plan_cuts(root, base);
    ASSERT_GT(plan.total, 300u);
    ASSERT_FALSE(plan.synced_by.empty()) << "a full run made no syncfs";
    // Points spread over each stretch up to a sync (the data, the names),
    // and each side of every sync.
    std::set<unsigned long> points;
    constexpr unsigned long spread = 6;
    unsigned long stretch_start = 1;
    std::string syncs;
    for (const unsigned long synced_by : plan.synced_by) {
        const unsigned long length = synced_by > stretch_start ? synced_by - 1 - stretch_start : 0;
        for (unsigned long i = 1; i <= spread; ++i)
            points.insert(stretch_start + length * i / (spread + 1));
        points.insert(synced_by - 1);
        points.insert(synced_by);
        stretch_start = synced_by;
        syncs += (syncs.empty() ? "" : ", ") + std::to_string(synced_by - 1);
    }
    std::printf("[%s] %lu calls in a full run; its syncfs calls come after calls %s\n", kind.name, plan.total,
                syncs.c_str());

    for (const unsigned long at : points) {
        const auto syncs_made = static_cast<std::size_t>(
            std::count_if(plan.synced_by.begin(), plan.synced_by.end(), [at](unsigned long by) { return by <= at; }));
        const std::string when = "stopped before call " + std::to_string(at) + " of " + std::to_string(plan.total) +
                                 ", after " + std::to_string(syncs_made) + " of " +
                                 std::to_string(plan.synced_by.size()) + " syncs";
        SCOPED_TRACE(std::string(kind.name) + ", " + when);
        const std::string name = "cut-" + std::to_string(at);
        make_files(root / name / "komu");
        ASSERT_TRUE(syncfs_at(root)) << std::strerror(errno);
        const RunResult stopped = run_kcfgup(root / name, {"komu"}, seam_run(std::to_string(at)));
        if (at <= plan.total) {
            EXPECT_EQ(stopped.status, killed_status) << stopped.output;
        }
        if (const std::string failure = commit_journal(kind, disk); !failure.empty()) {
            ADD_FAILURE() << failure;
            continue;
        }
        Disk copy(base / "copy.img", base / "copy");
        if (const std::string failure = copy_at_one_instant(disk, copy.image()); !failure.empty()) {
            ADD_FAILURE() << failure;
            continue;
        }
        std::string failure = copy.attach();
        if (failure.empty())
            failure = copy.mount(kind.copy_options);
        if (!failure.empty()) {
            ADD_FAILURE() << "the copy of the disk does not mount: " << failure;
            continue;
        }
        const Listing cut = listing(copy.point() / name / "komu");
        EXPECT_EQ(unsafe_names(population, cut), "");
        std::printf("[%s] %s: %s\n", kind.name, when.c_str(), where_they_stand(population, cut).c_str());
        run_kcfgup(copy.point() / name, {"komu"});
        EXPECT_EQ(differences(listing(copy.point() / name / "komu"), uninterrupted), "")
            << "one rerun over the copy does not end as the uninterrupted run";
        copy.take_down();
        fs::remove(copy.image());
    }
}

} // namespace
} // namespace kcfgup::test
