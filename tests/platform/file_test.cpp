// The package file as the program reads it: opened by a wide path (folder
// names in any script), read in pieces, sought from each origin.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "emulator/PackageBuilder.h"
#include "platform/cfile.h"

namespace {

std::filesystem::path WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(CFile, ReadsByWidePathInPiecesFromEveryOrigin) {
    emu::TempDir dir;
    const std::string bytes = "0123456789";
    const auto path = WriteFile(dir.Path() / u"固件 v2" / u"升级.dat", bytes);

    CFile file;
    ASSERT_TRUE(file.Open(path.u16string().c_str()));
    EXPECT_EQ(file.GetLength(), 10u);

    char buf[8] = {};
    EXPECT_EQ(file.Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(file.Seek(2, CFile::current), 6u);
    EXPECT_EQ(file.Read(buf, 8), 4u);  // only what is left
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(file.Read(buf, 8), 0u);  // at the end
    EXPECT_EQ(file.Seek(-3, CFile::end), 7u);
    EXPECT_EQ(file.Seek(1, CFile::begin), 1u);
    EXPECT_EQ(file.Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], '1');
    EXPECT_EQ(file.Seek(-1, CFile::begin), CFile::kError);  // before the start

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetLength(), CFile::kError);
    EXPECT_EQ(file.Read(buf, 1), CFile::kReadError);
    EXPECT_EQ(file.Seek(0, CFile::begin), CFile::kError);
}

TEST(CFile, RefusesWhatIsNotAReadableFile) {
    emu::TempDir dir;
    std::filesystem::create_directories(dir.Path() / u"文件夹");
    for (const char16_t* name : {u"文件夹", u"missing.dat"}) {
        const std::u16string path = (dir.Path() / name).u16string();
        CFile file;
        EXPECT_FALSE(file.Open(path.c_str()));
        EXPECT_FALSE(file.IsOpen());
    }
    CFile file;
    EXPECT_FALSE(file.Open(nullptr));
}

}  // namespace
