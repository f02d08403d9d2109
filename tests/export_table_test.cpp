// The export tables as the files record them: names, fixed ordinals, what
// each entry points at, and the imports the libraries may have.
#include "library.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <vector>

using namespace tarnex_test;

namespace
{

// One fixed row of an export table; data is true for an exported variable, whose address must lie
// in a writable, non-executable section, and false for a function, whose section must be
// executable and not writable.
struct Entry {
    uint32_t ordinal;
    const char *name;
    bool data;
};

struct Table {
    const char *file;
    std::vector<Entry> entries;
};

// Each table numbers its ordinals from 1 with no gaps, so ordinal entries.size() + 1 is always
// past the end; the lookup test relies on that.
const Table tables[] = {
    {"serrick.dll",
     {{1, "??0CSerrick@@QAE@XZ", false},
      {2, "??4CSerrick@@QAEAAV0@ABV0@@Z", false},
      {3, "CorvaneDirection", false},
      {4, "CorvaneInit", false},
      {5, "CorvaneRecalc", false},
      {6, "?fnSerrick@@YAHXZ", false},
      {7, "?nSerrick@@3HA", true}}},
    {"pexmoor.dll",
     {{1, "??0CPexmoor@@QAE@XZ", false},
      {2, "??4CPexmoor@@QAEAAV0@ABV0@@Z", false},
      {3, "pexmoorInit", false},
      {4, "?fnPexmoor@@YAHXZ", false},
      {5, "getQ", false},
      {6, "?nPexmoor@@3HA", true}}},
    {"vantrel.dll",
     {{1, "??0CVantrel@@QAE@XZ", false},
      {2, "??4CVantrel@@QAEAAV0@ABV0@@Z", false},
      {3, "vantrelInit", false},
      {4, "?fnVantrel@@YAHXZ", false},
      {5, "getdDRnQ", false},
      {6, "getdDRnQMax", false},
      {7, "getdNChan", false},
      {8, "getdQN", false},
      {9, "getdRnQ", false},
      {10, "getdRnQMax", false},
      {11, "?nVantrel@@3HA", true}}},
};

// GoogleTest prints a parameter with this, so a failure names the file and not the raw bytes of
// the struct.
void PrintTo(const Table &table, std::ostream *out)
{
    *out << table.file;
}

class ExportTable : public testing::TestWithParam<Table>
{
};

TEST_P(ExportTable, FileRecordsExactlyTheFixedEntries)
{
    const Table &table = GetParam();
    const host::PeImage image = host::PeImage::read_file(dll_path(table.file));
    // 0x14C is the PE machine value for i386.
    EXPECT_EQ(image.machine(), 0x14C);
    EXPECT_EQ(image.exports().dll_name, "tarnex.dll");
    EXPECT_EQ(image.exports().ordinal_base, 1u);
    // Checking the count first means that finding every expected ordinal below also rules out any
    // extra entry.
    ASSERT_EQ(image.exports().entries.size(), table.entries.size());

    for (const Entry &expected : table.entries) {
        SCOPED_TRACE(expected.name);
        const host::ExportEntry *entry = image.exports().by_ordinal(expected.ordinal);
        ASSERT_NE(entry, nullptr);
        // Exactly one name per ordinal: an alias would make the vector longer and fail.
        EXPECT_EQ(entry->names, std::vector<std::string_view>{expected.name});
        EXPECT_FALSE(entry->forwarder);
        const host::Section *section = image.section_at(entry->rva);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->executable(), !expected.data) << section->name;
        EXPECT_EQ(section->writable(), expected.data) << section->name;
    }
}

TEST_P(ExportTable, ImportsOnlyFromKernel32AndMsvcrt)
{
    const host::PeImage image = host::PeImage::read_file(dll_path(GetParam().file));
    std::set<std::string> dlls;
    for (const host::ImportEntry &import : image.imports())
        dlls.insert(std::string(import.dll));
    // The set folds repeated imports from one DLL into one element, and exact equality requires
    // both DLLs and no third.
    EXPECT_EQ(dlls, (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

// The loaded library answers lookups as GetProcAddress does.
TEST_P(ExportTable, LookupByNameAndByOrdinalAgree)
{
    const Table &table = GetParam();
    host::Machine machine;
    const host::Module module = machine.load(dll_path(table.file));
    for (const Entry &entry : table.entries) {
        SCOPED_TRACE(entry.name);
        const auto by_name = module.address_of(entry.name);
        ASSERT_TRUE(by_name);
        EXPECT_EQ(by_name, module.address_of(entry.ordinal));
    }
    // Ordinal 0 lies below the base of 1, and the decorated stdcall name and DllMain are not
    // exported, so lookup must match only the exact recorded names and ordinals.
    EXPECT_FALSE(module.address_of(0u));
    EXPECT_FALSE(module.address_of(uint32_t(table.entries.size() + 1)));
    EXPECT_FALSE(module.address_of("_CorvaneInit@0"));
    EXPECT_FALSE(module.address_of("DllMain"));
}

// The first seven characters give serrick, pexmoor and vantrel: each is unique and has no dot, so
// it is a valid test name.
INSTANTIATE_TEST_SUITE_P(Libraries, ExportTable, testing::ValuesIn(tables),
                         [](const auto &info) { return std::string(info.param.file).substr(0, 7); });

} // namespace
