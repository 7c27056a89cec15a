/*
 * Plays one table row at a time: stages its files in a scratch directory, runs kcfgup there on
 * "x.kvf", and compares the screen, exit status, standard error and directory listing with what
 * the row predicts. For the rows about the temporary name, one helper describes the entries as
 * listing text. Staging turns that text into real files, links, pipes and directories, and the
 * check takes it again as the names expected to remain.
 */
#include "per_file_rows.h"

#include <gtest/gtest.h>

namespace kcfgup::test {
namespace {

constexpr const char* earlier = "earlier backup";

} // namespace

Bytes stage_row(const fs::path& dir, const Row& row)
{
    const Bytes old = old_voice(row.revision, row.length);
    write_file(dir / "X.KVF", old);
    if (row.earlier_backup)
        write_file(dir / "X.KV1", earlier);
    return old;
}

void expect_row_outcome(const Row& row, const RunOptions& options)
{
    SCOPED_TRACE(row.what);
    Scratch s;
    const Bytes old = stage_row(s.path, row);
    const RunResult run = run_kcfgup(s.path, {"x.kvf"}, options);
    // The name fills a field of 12 characters and a space follows, so the five of X.KVF take eight
    // spaces after them.
    const std::string screen = "X.KVF        " + std::string(row.line) + "\n";
    EXPECT_EQ(run.output, banner() + screen + closing());
    // Status 1 goes with a "Code" in the line; "renamed:" and "Already 2.3 format" lines also
    // leave the file unconverted, yet expect 0.
    EXPECT_EQ(run.status, std::string_view(row.line).find("Code") == std::string_view::npos ? 0 : 1);
    // The reason names the file as the disk spells it; a converted file
    // took the earlier backup's place, and the summary counts what the
    // lines said.
    std::string errors = *row.reason ? "kcfgup: " + std::string(row.reason) + "\n" : "";
    // The screen has no line for a replaced backup, so that count is set by hand below.
    OutcomeCounts counts = counts_of_lines(screen);
    if (row.earlier_backup && row.found == Found::converted) {
        errors += backup_replaced_line("X.KV1", "X.KVF");
        counts.backups_replaced = 1;
    }
    // Set aside out of the product's sight, a revision it would not know
    // says so, and how to put it back.
    if (row.found == Found::absent && std::string_view(row.revision) >= "2.20")
        errors += "kcfgup: X.KVF: revision \"" + std::string(row.revision) +
                  "\" is not one kcfgup knows; set aside as X.KV1, where KOMU no longer finds it; kcfgup --restore "
                  "X.KVF puts it back\n";
    EXPECT_EQ(as_listed(run.errors), as_listed(errors + summary_of(".", counts)));

    // Built up from nothing, so a leftover X.KV9 or scratch file fails the comparison as surely as
    // a missing name does.
    Listing expected;
    if (row.found == Found::original)
        expected["X.KVF"] = as_string(old);
    if (row.found == Found::converted)
        expected["X.KVF"] = as_string(expected_voice_230(old));
    if (row.backup == Backup::old_file)
        expected["X.KV1"] = as_string(old);
    // Without an earlier backup, as_before means that no X.KV1 may have appeared.
    if (row.backup == Backup::as_before && row.earlier_backup)
        expected["X.KV1"] = earlier;
    EXPECT_EQ(listing(s.path), as_listed(expected));
}

namespace {

const Bytes& temporary_row_original()
{
    static const Bytes old = old_voice("2.20");
    return old;
}

// The entries the row puts beside X.KVF, as listing() gives them.
Listing temporary_row_entries(const TemporaryRow& row)
{
    const std::string converted = as_string(expected_voice_230(temporary_row_original()));
    switch (row.at) {
    case AtTemporary::conversion: return {{"X.KV9", converted}};
    case AtTemporary::other_file: return {{"X.KV9", "precious"}};
    case AtTemporary::second_name: return {{"X.KV9", as_string(temporary_row_original())}};
    case AtTemporary::link_to_conversion: return {{"X.KV9", "-> X.KVX"}, {"X.KVX", converted}};
    case AtTemporary::dangling_link: return {{"X.KV9", "-> nowhere"}};
    case AtTemporary::pipe: return {{"X.KV9", "<fifo>"}};
    case AtTemporary::directory: return {{"X.KV9", "<dir>"}};
    case AtTemporary::twins: return {{"X.KV9", "one"}, {"x.kv9", "two"}};
    }
    // Each enumerator returns above; only a value outside the enum gets here.
    return {};
}

} // namespace

bool stage_temporary_row(const fs::path& dir, const TemporaryRow& row)
{
    write_file(dir / "X.KVF", temporary_row_original());
    std::error_code refused;
    // FAT and exFAT have no hard links.
    if (row.at == AtTemporary::second_name) {
        // The listing text for this row shows only equal bytes. Written from it, X.KV9 would be a
        // separate file, not a second name of X.KVF, hence the early return.
        fs::create_hard_link(dir / "X.KVF", dir / "X.KV9", refused);
        return !refused;
    }
    for (const auto& [name, what] : temporary_row_entries(row)) {
        // A file system that folds case answers for a twin's name, and
        // fusefat garbles its tables when the twin is written.
        std::error_code absent;
        // For the twins, X.KV9 is written first; where case folds, the look for x.kv9 then finds
        // it and the row counts as not stageable.
        if (fs::symlink_status(dir / name, absent).type() != fs::file_type::not_found)
            return false;
        // Undoes the listing's notation: "-> nowhere" loses its first three characters and becomes
        // a link to "nowhere". Text without a marker is the content of a regular file.
        if (what == "<dir>")
            fs::create_directory(dir / name, refused);
        else if (what == "<fifo>")
            refused = make_pipe(dir / name);
        else if (what.rfind("-> ", 0) == 0)
            fs::create_symlink(what.substr(3), dir / name, refused);
        else
            write_file(dir / name, what);
        if (refused)
            return false;
    }
    return true;
}

bool expect_temporary_outcome(const TemporaryRow& row, const RunOptions& options)
{
    SCOPED_TRACE(row.what);
    Scratch s;
    if (!stage_temporary_row(s.path, row))
        return false;
    const RunResult run = run_kcfgup(s.path, {"x.kvf"}, options);
    const bool converted = row.at == AtTemporary::conversion;
    std::string lines = converted ? "X.KVF        converted to 2.3 format.\n" : "X.KVF        not converted.  Code: 3\n";
    std::string errors = *row.reason ? "kcfgup: " + std::string(row.reason) + "\n" : "";
    // The sweep reports the same file a second time, so such a row expects two lines, Code 3 and
    // then Code 5, and both go into the summary's counts.
    if (*row.sweep_reason) {
        lines += "X.KVF        not converted.  Code: 5\n";
        errors += "kcfgup: " + std::string(row.sweep_reason) + "\n";
    }
    EXPECT_EQ(run.output, banner() + lines + closing());
    EXPECT_EQ(run.status, converted ? 0 : 1);
    EXPECT_EQ(as_listed(run.errors), as_listed(errors + summary_of(".", counts_of_lines(lines))));

    // Starts from what was staged, so an unconverted row must keep every entry, X.KVX behind the
    // link included. A conversion uses up X.KV9 and adds X.KV1.
    Listing expected = temporary_row_entries(row);
    expected["X.KVF"] = as_string(temporary_row_original());
    if (converted) {
        expected.erase("X.KV9");
        expected["X.KV1"] = as_string(temporary_row_original());
        expected["X.KVF"] = as_string(expected_voice_230(temporary_row_original()));
    }
    EXPECT_EQ(listing(s.path), as_listed(expected));
    return true;
}

} // namespace kcfgup::test
