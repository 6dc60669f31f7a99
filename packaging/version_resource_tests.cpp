// The version information every shipped DLL and program carries, read back through the
// system's own version API, as Explorer and installers read it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// The project's version ("0.1.0"), from the build.
const wchar_t kVersion[] = NORVEX_VERSION;

// One row of expected values and the parameter of each test. `file` both locates the binary on
// disk and supplies the expected OriginalFilename and InternalName strings.
struct Binary {
    const wchar_t* file;
    const wchar_t* product;
    const wchar_t* description;
    DWORD fileType;
};

const Binary kBinaries[] = {
    {L"korix.dll", L"NORVEX KORIX", L"KORIX library for NORVEX USB modules", VFT_DLL},
    {L"talmor.dll", L"NORVEX TALMOR", L"TALMOR library for NORVEX PCI cards", VFT_DLL},
    {L"PodBench.exe", L"NORVEX PodBench", L"PodBench, the test window of the VMD-24 pod", VFT_APP},
    {L"podctl.exe", L"NORVEX PodBench", L"podctl, the VMD-24 pod from the command line", VFT_APP},
};

// The binaries sit beside this program in the build's bin folder.
std::wstring BesideThisProgram(const wchar_t* file) {
    // 32768 characters hold the longest path Windows can return, so the result is not cut short.
    std::vector<wchar_t> path(32768);
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring dir(path.data(), n);
    // The + 1 keeps the separator. With no separator, npos + 1 wraps to 0 and the bare file name
    // is returned.
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + file;
}

// "0.1.0" as the four 16-bit numbers of a fixed version, the missing ones 0.
std::vector<unsigned> VersionNumbers(const std::wstring& text) {
    // For "0.1.0" the loop pushes 0, 1 and 0, breaks at the missing third dot, and the resize pads
    // to {0, 1, 0, 0}.
    std::vector<unsigned> numbers;
    std::size_t start = 0;
    while (start <= text.size() && numbers.size() < 4) {
        std::size_t dot = text.find(L'.', start);
        // In the last piece dot is npos, and substr clamps the huge count to the end of the text.
        // An empty piece, as in "1..2", makes stoul throw, which fails the test.
        numbers.push_back(static_cast<unsigned>(std::stoul(text.substr(start, dot - start))));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    numbers.resize(4, 0);
    return numbers;
}

class VersionResource : public ::testing::TestWithParam<Binary> {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a filled
    // info_.
    void SetUp() override {
        std::wstring path = BesideThisProgram(GetParam().file);
        DWORD ignored = 0;
        DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_NE(size, 0u) << "no version information in " << std::string(path.begin(), path.end())
                            << " (error " << ::GetLastError() << ")";
        info_.resize(size);
        ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info_.data()));
    }

    // A string of the first language the information lists, or nullptr.
    const wchar_t* String(const wchar_t* name) {
        struct Translation {
            WORD language;
            WORD codePage;
        }* translations = nullptr;
        UINT length = 0;
        // The length is in bytes here, so this check proves that translations[0] exists before it
        // is read.
        if (!::VerQueryValueW(info_.data(), L"\\VarFileInfo\\Translation",
                              reinterpret_cast<void**>(&translations), &length) ||
            length < sizeof(Translation))
            return nullptr;
        wchar_t query[128];
        // The key needs exactly eight hex digits, hence the zero padding: language 0x0409 with
        // code page 0x04B0 gives 040904b0.
        swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
                 translations[0].codePage, name);
        wchar_t* value = nullptr;
        if (!::VerQueryValueW(info_.data(), query, reinterpret_cast<void**>(&value), &length))
            return nullptr;
        return value;
    }

    // Owns the version block. VerQueryValueW returns pointers into it, so it must not be resized
    // while a test still uses them.
    std::vector<unsigned char> info_;
};

TEST_P(VersionResource, FixedPartCarriesTheProjectVersion) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    std::vector<unsigned> v = VersionNumbers(kVersion);
    // Two 16-bit numbers share each DWORD: 0.1.0 gives ms = 0x00000001 and ls = 0. A number above
    // 65535 would spill into its neighbour.
    DWORD ms = (v[0] << 16) | v[1];
    DWORD ls = (v[2] << 16) | v[3];
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, GetParam().fileType);
}

TEST_P(VersionResource, StringsNameTheFileAndProduct) {
    const Binary& b = GetParam();
    std::wstring file = b.file;
    std::wstring internal = file.substr(0, file.find_last_of(L'.'));
    struct Expected {
        const wchar_t* name;
        std::wstring value;
    } expected[] = {
        {L"CompanyName", L"NORVEX"},         {L"ProductName", b.product},
        {L"FileDescription", b.description}, {L"FileVersion", kVersion},
        {L"ProductVersion", kVersion},       {L"InternalName", internal},
        {L"OriginalFilename", file},
    };
    // A missing string ends the test at once, since its null pointer cannot be compared; a wrong
    // value is recorded and the loop goes on.
    for (const Expected& e : expected) {
        const wchar_t* value = String(e.name);
        std::string name(e.name, e.name + wcslen(e.name));
        ASSERT_NE(value, nullptr) << name << " missing";
        EXPECT_EQ(std::wstring(value), e.value) << name;
    }
}

// The test's name: korixdll for korix.dll.
std::string TestName(const ::testing::TestParamInfo<Binary>& param) {
    // GoogleTest allows only letters, digits and underscores in these names, so the dot is
    // dropped. The results must also stay unique across the table.
    std::string name;
    for (const wchar_t* c = param.param.file; *c; ++c)
        if (iswalnum(*c)) name += static_cast<char>(*c);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shipped, VersionResource, ::testing::ValuesIn(kBinaries), TestName);

} // namespace
