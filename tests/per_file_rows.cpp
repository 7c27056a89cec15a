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
    EXPECT_EQ(run.output, banner() + "X.KVF        " + row.line + "\n" + closing());
    EXPECT_EQ(run.status, std::string_view(row.line).find("Code") == std::string_view::npos ? 0 : 1);
    // The reason names the file as the disk spells it.
    EXPECT_EQ(as_listed(run.errors), as_listed(*row.reason ? "kcfgup: " + std::string(row.reason) + "\n" : ""));

    Listing expected;
    if (row.found == Found::original)
        expected["X.KVF"] = as_string(old);
    if (row.found == Found::converted)
        expected["X.KVF"] = as_string(expected_voice_230(old));
    if (row.backup == Backup::old_file)
        expected["X.KV1"] = as_string(old);
    if (row.backup == Backup::as_before && row.earlier_backup)
        expected["X.KV1"] = earlier;
    EXPECT_EQ(listing(s.path), as_listed(expected));
}

} // namespace kcfgup::test
