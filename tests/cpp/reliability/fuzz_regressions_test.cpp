// Replays every input the fuzzers ever found (fuzz/regressions/<entry point>/<what broke>) through the same
// record builder and promise checks as the fuzzers, in the ordinary and in the sanitizer build. A broken
// promise aborts with its description on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_records.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_bytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, EveryKeptInputKeepsTheLibrarysPromises) {
    const fs::path root(ORVEX_FUZZ_REGRESSIONS_DIR);
    ASSERT_TRUE(fs::is_directory(root)) << root;
    const auto n = static_cast<int>(orvex_fuzz::EntryPoint::count);
    testing::internal::CaptureStdout();  // the fitters' and the reconstruction's progress lines
    for (int i = 0; i < n; ++i) {
        const auto entry = static_cast<orvex_fuzz::EntryPoint>(i);
        const fs::path folder = root / orvex_fuzz::entry_point_name(entry);
        if (!fs::is_directory(folder)) continue;
        for (const fs::directory_entry &file : fs::directory_iterator(folder)) {
            SCOPED_TRACE(file.path().string());
            const std::vector<uint8_t> bytes = read_bytes(file.path());
            orvex_fuzz::run_one_input(entry, bytes.data(), bytes.size());
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(FuzzRegressions, EveryFolderNamesAnEntryPoint) {
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(orvex_fuzz::EntryPoint::count); ++i)
        names.push_back(orvex_fuzz::entry_point_name(static_cast<orvex_fuzz::EntryPoint>(i)));
    for (const fs::directory_entry &folder : fs::directory_iterator(ORVEX_FUZZ_REGRESSIONS_DIR)) {
        if (!folder.is_directory()) continue;
        EXPECT_NE(std::find(names.begin(), names.end(), folder.path().filename().string()), names.end())
            << folder.path() << " would never be replayed";
    }
}

}  // namespace
