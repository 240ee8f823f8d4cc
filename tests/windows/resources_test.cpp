// Reads the resources of the built vorn_mail.exe back the way Windows does.

#include "core/build_info.h"
#include "tests/windows/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace {

std::wstring program()
{
    return vorn_test::programFolder() + L"\\vorn_mail.exe";
}

// Widens character by character, which is only right for ASCII text.
std::wstring wide(const char* ascii)
{
    return std::wstring(ascii, ascii + std::strlen(ascii));
}

// Maps the program as data for each test, so its resources can be read without running its code or
// loading the DLLs it needs.
class ExecutableResources : public testing::Test {
protected:
    void SetUp() override
    {
        _module = LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(_module, nullptr);
    }
    void TearDown() override { FreeLibrary(_module); }

    // Returns a copy of the resource's bytes, or an empty string when it is absent, so a missing
    // resource shows up as a failed size or content check in the test.
    std::string resource(const wchar_t* type, WORD id) const
    {
        HRSRC found = FindResourceW(_module, MAKEINTRESOURCEW(id), type);
        if (!found)
            return {};
        const auto* bytes = static_cast<const char*>(LockResource(LoadResource(_module, found)));
        return std::string(bytes, SizeofResource(_module, found));
    }

    HMODULE _module = nullptr;
};

// Reads a little-endian value: the bytes 20 01 in hex give 0x0120. The casts stop bytes above 127
// from being sign-extended. Neither this nor be32() checks the range, so callers check the size
// first.
uint16_t u16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Reads big-endian, the byte order of PNG: 00 00 01 00 gives 256.
uint32_t be32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST(ExecutableVersion, NamesTheProductAndItsVersionInUsEnglish)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(program().c_str(), 0, size, block.data()));

    // VerQueryValueW returns pointers into block, so block must outlive them. The length check
    // below also means that there is exactly one language entry.
    struct Translation {
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    ASSERT_EQ(length, sizeof(Translation));
    EXPECT_EQ(translation->language, 0x0409);
    EXPECT_EQ(translation->codePage, 1252);

    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"ProductName", wide(buildinfo::kProductName)},
        {L"InternalName", L"vorn_mail"},
        {L"FileDescription", L"vorn_mail"},
        {L"OriginalFilename", L"vorn_mail.exe"},
        {L"FileVersion", wide(buildinfo::kProductVersion)},
        {L"ProductVersion", wide(buildinfo::kProductVersion)},
        {L"CompanyName", wide(buildinfo::kDefaultCompanyName)},
    };
    for (const auto& [name, expected] : strings) {
        wchar_t* value = nullptr;
        // The key is the language and code page checked above, in hex: 0409, and 04e4 for 1252.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904e4\\") + name;
        ASSERT_TRUE(VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) << name;
        EXPECT_EQ(std::wstring(value), expected) << name;
    }

    // The numbers are the text's, "MAJOR.MINOR.PATCH+BUILD".
    unsigned parts[4] = {};
    // All four numbers have to be present, or sscanf returns less than 4.
    ASSERT_EQ(std::sscanf(buildinfo::kProductVersion, "%u.%u.%u+%u", &parts[0], &parts[1], &parts[2], &parts[3]), 4);
    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first. For "1.2.3+4" the high part is 0x00010002 and the low
    // part 0x00030004.
    const DWORD expectedHigh = MAKELONG(parts[1], parts[0]);
    const DWORD expectedLow = MAKELONG(parts[3], parts[2]);
    EXPECT_EQ(fixed->dwFileVersionMS, expectedHigh);
    EXPECT_EQ(fixed->dwFileVersionLS, expectedLow);
    EXPECT_EQ(fixed->dwProductVersionMS, expectedHigh);
    EXPECT_EQ(fixed->dwProductVersionLS, expectedLow);
}

TEST_F(ExecutableResources, IconHoldsSevenPngImagesOfThe32BitSizes)
{
    const std::string group = resource(RT_GROUP_ICON, 101);
    ASSERT_GE(group.size(), 6u);
    EXPECT_EQ(u16(group, 2), 1);  // icons, not cursors
    const uint16_t count = u16(group, 4);
    // The directory is a 6-byte header followed by 14 bytes per image, so seven images make 104
    // bytes. The check also keeps the reads in the loop within the data.
    ASSERT_EQ(group.size(), 6u + 14u * count);

    std::set<uint32_t> sizes;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t entry = 6 + 14 * i;
        const uint32_t width = static_cast<unsigned char>(group[entry]);
        // The width is a single byte, which cannot hold 256, so the format writes that size as 0.
        const uint32_t size = width == 0 ? 256 : width;
        EXPECT_EQ(u16(group, entry + 6), 32) << size;
        // The entry's last two bytes are the id of the RT_ICON resource that holds the image
        // itself.
        const std::string image = resource(RT_ICON, u16(group, entry + 12));
        // 26 bytes reach just past the fields read below: the 8-byte signature, 4 of chunk length,
        // 4 of chunk type, 4 each of width and height, then bit depth and colour type.
        ASSERT_GE(image.size(), 26u) << size;
        EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << size;
        EXPECT_EQ(image.substr(12, 4), "IHDR") << size;
        EXPECT_EQ(be32(image, 16), size);
        EXPECT_EQ(be32(image, 20), size);
        EXPECT_EQ(image[24], 8) << size;  // bits per channel
        EXPECT_EQ(image[25], 6) << size;  // red, green, blue and alpha
        sizes.insert(size);
    }
    EXPECT_EQ(sizes, (std::set<uint32_t>{16, 24, 32, 48, 64, 128, 256}));
}

TEST_F(ExecutableResources, ManifestAsksForPerMonitorDpiOnWindows10AsTheInvoker)
{
    // Windows looks for a program's own manifest under id 1. The parts are compared as plain text,
    // so even a change of quotes or spacing in the manifest makes this fail.
    const std::string manifest = resource(RT_MANIFEST, 1);
    for (const char* part : {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2</dpiAwareness>",
                             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

}  // namespace
