#include "restore_rows.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kcfgup::test {
namespace {

std::string content(std::string_view held, const Bytes& old)
{
    if (held == "old")
        return as_string(old);
    if (held == "new")
        return as_string(expected_voice_230(old));
    return std::string(held);
}

Listing names(const RestoreRow& row, bool after, const Bytes& old)
{
    const std::string link = row.link;
    const std::pair<std::string, const char*> held_by[] = {
        {"X.KVF", after ? row.kvf_after : row.kvf},
        {"X.KV1", after ? row.kv1_after : row.kv1},
        {"X.KV9", after ? row.kv9_after : row.kv9},
        {link + ".KVF", after ? row.link_kvf_after : row.link_kvf},
        {link + ".KV1", after ? row.link_kv1_after : row.link_kv1},
    };
    Listing files;
    for (const auto& [name, held] : held_by)
        if (*held)
            files[name] = content(held, old);
    return files;
}

// False where the file system makes no symbolic links.
bool stage(const fs::path& dir, const Listing& files)
{
    for (const auto& [name, held] : files) {
        if (!held.starts_with("-> ")) {
            write_file(dir / name, held);
            continue;
        }
        std::error_code refused;
        fs::create_symlink(held.substr(3), dir / name, refused);
        if (refused)
            return false;
    }
    return true;
}

std::string reason_line(const char* reason) { return *reason ? "kcfgup: " + std::string(reason) + "\n" : ""; }

} // namespace

bool expect_restore_row(const RestoreRow& row)
{
    SCOPED_TRACE(row.what);
    Scratch s;
    const Bytes old = old_voice("2.20");
    if (!stage(s.path, names(row, false, old)))
        return false;
    const Listing before = listing(s.path);
    const RunOptions options = *row.faults ? with_faults(row.faults) : RunOptions{};

    if (row.plan != nullptr) {
        const RunResult plan = run_kcfgup(s.path, {"--restore", "--dry-run"}, options);
        EXPECT_EQ(plan.output, row.plan);
        EXPECT_EQ(as_listed(plan.errors), as_listed(reason_line(row.reason)));
        EXPECT_EQ(plan.status, row.status);
        EXPECT_EQ(listing(s.path), before) << "the plan changed the directory";
    }
    const RunResult restore = run_kcfgup(s.path, {"--restore"}, options);
    EXPECT_EQ(restore.output, row.screen);
    EXPECT_EQ(as_listed(restore.errors), as_listed(reason_line(row.reason)));
    EXPECT_EQ(restore.status, row.status);
    EXPECT_EQ(listing(s.path), as_listed(names(row, true, old)));
    return true;
}

void expect_restore_ends_as_the_run(const fs::path& cwd, const std::vector<std::string>& args)
{
    std::string shown;
    for (const std::string& arg : args)
        shown += " " + arg;
    SCOPED_TRACE("--restore" + shown);
    const RunResult run = run_kcfgup(cwd, args);
    ASSERT_EQ(run.status, 2) << run.output;
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--restore"}, std::vector<std::string>{"--restore", "--dry-run"}}) {
        std::vector<std::string> restore_args = options;
        restore_args.insert(restore_args.end(), args.begin(), args.end());
        const RunResult restore = run_kcfgup(cwd, restore_args);
        EXPECT_EQ(banner() + restore.output, run.output);
        EXPECT_EQ(restore.errors, run.errors);
        EXPECT_EQ(restore.status, 2);
    }
}

} // namespace kcfgup::test
