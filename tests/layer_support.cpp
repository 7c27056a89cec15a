#include "layer_support.h"

#include "dos_services.h"
#include "layer_host.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kcfgup::test {

namespace {

// Each test meets the layer as a new run would, with nothing listed, held or
// learnt, also where the whole suite runs in one process.
struct FreshLayer : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { dos::reset_layer(); }
};
const bool fresh_layer_for_each_test = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshLayer);
    return true;
}();

} // namespace

LayerScratch::~LayerScratch() { host::make_removable(path); }

std::string dos_dir(const fs::path& dir)
{
    dos::note_typed_path(utf8(dir));
    return dos::upper_ascii(utf8(dir)) + "\\";
}

std::vector<std::string> search_all(const std::string& pattern)
{
    dos::Search search;
    std::string name;
    std::vector<std::string> names;
    for (bool more = dos::find_first(pattern, search, name); more; more = dos::find_next(search, name))
        names.push_back(name);
    return names;
}

std::vector<std::string> names_on_disk(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::u8string name = entry.path().lexically_relative(dir).generic_u8string();
        names.push_back(as_listed(std::string(name.begin(), name.end())));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_at(const fs::path& path) { return as_string(read_file(path)); }

} // namespace kcfgup::test
