/*
 * Runs the compound-file reader over files built in memory and over real sparse files on disk, and
 * compares the kind it reports with the expected one. Bytes come from CfbBuilder, are often
 * damaged with Put32 at known offsets, and go through CheckOleType; separate checks look at the
 * walk order and the class identifier text. An unreadable file and a readable one with nothing
 * telling both give kOle, so the damage cases start from a file first shown to be kXls. The cost
 * tests wrap the source in CountingReaderAt and hold the bytes read to 33 MiB.
 */
#include "core/platform/cfb_reader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "core/platform/cfb_builder_test_util.h"
#include "core/platform/file_type.h"

namespace tavro::platform {
namespace {

using testing::CfbBuilder;
using testing::CfbTestEntry;
using testing::InstallerClsid;

// Spelled out here instead of shared with the reader, so a change to either string there fails a
// test. Equality compares both the MIME type and the extension.
const OleType kXls{"application/vnd.ms-excel", "xls"};
const OleType kDoc{"application/msword", "doc"};
const OleType kPpt{"application/vnd.ms-powerpoint", "ppt"};
const OleType kMsg{"application/vnd.ms-outlook-message", "msg"};
const OleType kMsi{"application/vnd.ms-installer", "msi"};
const OleType kOle{"application/vnd.ms-ole", "ole"};

}  // namespace

// Stands outside the unnamed namespace because GoogleTest finds PrintTo by argument-dependent
// lookup in the namespace of OleType, and that lookup does not reach into an unnamed namespace.
void PrintTo(const OleType& t, std::ostream* os) { *os << t.mime << " / " << t.ext; }

namespace {

OleType Check(const std::string& bytes) {
  BytesReaderAt r(bytes);
  return CheckOleType(r);
}

// The remaining fields keep their defaults: no left, right or child link and an all-zero class
// identifier, so the name alone can decide.
CfbTestEntry Stream(const char* name) { return {name, 2}; }
CfbTestEntry Storage(const char* name) { return {name, 1}; }

// Root holding the given streams, in the format's order.
std::string Flat(std::vector<CfbTestEntry> children, int major = 3) {
  // The builder puts the root at index 0, so the first child gets index 1. Two children give
  // root.child = 1 and entry 1 right = 2; an empty list leaves the root without a child.
  CfbBuilder b(major);
  std::vector<uint32_t> ids;
  for (auto& c : children) ids.push_back(b.Add(c));
  b.Children(0, ids);
  return b.Build();
}

TEST(CheckOleType, Decisions) {
  CfbTestEntry transform = Storage("#12345");
  transform.clsid = InstallerClsid(0x000C1082);
  CfbTestEntry package_clsid = Storage("x");
  package_clsid.clsid = InstallerClsid(0x000C1084);
  CfbTestEntry msi86 = Stream("y");
  msi86.clsid = InstallerClsid(0x000C1086);
  // Carries two telling marks that disagree. The reader looks at the class identifier only when no
  // name matched, so the name has to win.
  CfbTestEntry named_with_clsid = Stream("WordDocument");
  named_with_clsid.clsid = InstallerClsid(0x000C1082);
  CfbTestEntry other_clsid = Storage("z");
  other_clsid.clsid = InstallerClsid(0x00020820);

  struct Case {
    const char* what;
    std::string bytes;
    OleType want;
  };
  // An entry that matches nothing, such as "Book", does not end the walk; it goes on to the next
  // sibling. When two entries are telling, the one visited first decides.
  const Case cases[] = {
      {"excel workbook", Flat({Stream("Book"), Stream("Workbook")}), kXls},
      {"word document", Flat({Stream("1Table"), Stream("WordDocument")}), kDoc},
      {"powerpoint", Flat({Stream("Pictures"), Stream("PowerPoint Document")}), kPpt},
      {"outlook message 1E", Flat({Stream("__substg1.0_001A001E")}), kMsg},
      {"outlook message 1F", Flat({Stream("__substg1.0_001A001F")}), kMsg},
      {"installer transform storage", Flat({Stream("a"), transform}), kMsi},
      {"installer class 1084", Flat({package_clsid}), kMsi},
      {"installer class 1086", Flat({msi86}), kMsi},
      {"workbook before word document", Flat({Stream("Workbook"), Stream("WordDocument")}), kXls},
      {"name decides before class", Flat({named_with_clsid}), kDoc},
      {"names are case-sensitive", Flat({Stream("workbook"), Stream("WORDDOCUMENT")}), kOle},
      {"whole names only", Flat({Stream("Workbook2"), Stream("MyWordDocument")}), kOle},
      {"other class identifier", Flat({other_clsid}), kOle},
      {"no entries below root", Flat({}), kOle},
      {"no decisive entry", Flat({Stream("\x05SummaryInformation"), Stream("Data")}), kOle},
      {"version 4 sectors", Flat({Stream("Workbook")}, 4), kXls},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.bytes), c.want) << c.what;
}

TEST(CheckOleType, ClassOnlyOnRootIsOle) {
  CfbBuilder b;
  // The walk starts at the root's child and does not hand the root itself to the visitor, so this
  // installer identifier is not seen.
  b.entries[0].clsid = InstallerClsid(0x000C1084);
  b.Children(0, {b.Add(Stream("\x05SummaryInformation"))});
  EXPECT_EQ(Check(b.Build()), kOle);
}

TEST(CheckOleType, StorageContentsComeRightAfterTheStorage) {
  // Root: [Aa (storage: PowerPoint Document), Workbook]: the storage's
  // contents are visited before its right sibling.
  CfbBuilder b;
  uint32_t st = b.Add(Storage("Aa"));
  uint32_t wb = b.Add(Stream("Workbook"));
  b.Children(0, {st, wb});
  // When "Aa" is visited its child is pushed on the walk's stack above the waiting right sibling.
  // The presentation stream is therefore met first and stops the walk before "Workbook".
  b.Children(st, {b.Add(Stream("PowerPoint Document"))});
  EXPECT_EQ(Check(b.Build()), kPpt);
}

TEST(CheckOleType, SiblingTreeInOrder) {
  // The root's child is "WordDocument" with "Workbook" as its left sibling:
  // in-order visits Workbook first.
  CfbBuilder b;
  // The indices are 1, 2 and 3 in this order, so a walk by stored position or one taking a node
  // before its left subtree would meet "WordDocument" first and answer kDoc.
  uint32_t wd = b.Add(Stream("WordDocument"));
  uint32_t wb = b.Add(Stream("Workbook"));
  uint32_t ppt = b.Add(Stream("PowerPoint Document"));
  b.entries[0].child = wd;
  b.entries[wd].left = wb;
  b.entries[wd].right = ppt;
  EXPECT_EQ(Check(b.Build()), kXls);

  std::vector<std::string> order;
  const std::string bytes = b.Build();
  BytesReaderAt r(bytes);
  auto reader = CfbReader::Open(r);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  // Walk returns an error value that tests true on failure, so false means a complete walk. The
  // visitor returns true throughout to see all three entries.
  ASSERT_FALSE(reader->Walk([&](const CfbEntry& e) {
    order.push_back(e.name);
    return true;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"Workbook", "WordDocument", "PowerPoint Document"}));
}

TEST(CfbEntry, ClsidText) {
  CfbEntry e;
  e.clsid = InstallerClsid(0x000C1082);
  EXPECT_EQ(e.ClsidText(), "{000C1082-0000-0000-C000-000000000046}");
  // Sixteen different byte values show any swap. The first three groups are stored low byte first
  // (A1B2C3D4 as D4 C3 B2 A1), the last eight bytes in reading order; the zeros in the identifier
  // above would hide a mistake in the middle groups.
  e.clsid = testing::Clsid(0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90});
  EXPECT_EQ(e.ClsidText(), "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}");
}

// Every kind of damage ends in "ole", never a crash or a hang.
TEST(CheckOleType, DamagedFiles) {
  // Four entries of 128 bytes fill one 512-byte sector, so the file is 1536 bytes: header at 0,
  // allocation table (sector 0) at 512, directory (sector 1) at 1024. "Workbook" comes last among
  // the siblings, so damage to an earlier link is met before anything decides.
  CfbBuilder base;
  uint32_t a = base.Add(Stream("Data"));
  uint32_t b = base.Add(Stream("Other"));
  uint32_t wb = base.Add(Stream("Workbook"));
  base.Children(0, {a, b, wb});
  const std::string good = base.Build();
  // Without this, a kOle result below could come from the base file and not from the damage.
  ASSERT_EQ(Check(good), kXls);

  // Works on a fresh copy, so the cases do not add up.
  auto with = [&](std::function<void(std::string&)> damage) {
    std::string s = good;
    damage(s);
    return s;
  };
  using testing::Put32;
  struct Case {
    const char* what;
    std::string bytes;
  };
  // FatOffset() + 4 is the table's slot for sector 1, the directory: writing 1 there makes the
  // sector follow itself, and 5000 points past the two sectors the file has.
  const Case cases[] = {
      {"signature only", good.substr(0, 8)},
      {"cut in the header", good.substr(0, 300)},
      {"cut before the directory", good.substr(0, 1024)},
      {"cut in the directory", good.substr(0, 1024 + 200)},
      {"bad byte order", with([](std::string& s) { s[28] = 0; })},
      {"bad version", with([](std::string& s) { s[26] = 7; })},
      {"version and sector size disagree", with([](std::string& s) { s[30] = 12; })},
      {"huge allocation table count", with([](std::string& s) { Put32(s, 44, 0x7FFFFFFF); })},
      {"allocation table sector out of range", with([](std::string& s) { Put32(s, 76, 999); })},
      {"directory start out of range", with([](std::string& s) { Put32(s, 48, 0xFFFFFFF0); })},
      {"directory chain loops", with([&](std::string& s) { Put32(s, base.FatOffset() + 4, 1); })},
      {"directory chain leaves the table", with([&](std::string& s) { Put32(s, base.FatOffset() + 4, 5000); })},
      {"DIFAT chain loops",
       with([](std::string& s) {
         // More table sectors than the header and one DIFAT sector hold.
         Put32(s, 44, 109 + 127 + 5);
         // The header now asks for 109 + 127 + 5 = 241 table sectors. Growing the file to 399
         // sectors after the header gets that number past the reader's check against the sector
         // count, so the DIFAT chain is really followed.
         s.resize(512 * 400, '\0');
         Put32(s, 68, 3);
         Put32(s, 72, 1);
         // Sector n starts at (n + 1) * 512, so sector 3 is at 2048, and 508 is its last slot, the
         // link. After 109 + 127 = 236 numbers the reader still needs five, follows the link and
         // finds sector 3 already visited.
         Put32(s, 512 * 4 + 508, 3);  // sector 3 links to itself
       })},
      {"root is not a root", with([&](std::string& s) { s[base.EntryOffset(0) + 66] = 1; })},
      {"sibling link out of range", with([&](std::string& s) { Put32(s, base.EntryOffset(a) + 72, 4000); })},
      {"sibling cycle", with([&](std::string& s) { Put32(s, base.EntryOffset(b) + 72, a); })},
      {"self link", with([&](std::string& s) { Put32(s, base.EntryOffset(a) + 68, a); })},
      {"child points back at root", with([&](std::string& s) { Put32(s, base.EntryOffset(0) + 76, 0); })},
      {"link to unused entry", with([&](std::string& s) { Put32(s, base.EntryOffset(b) + 72, 5); })},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.bytes), kOle) << c.what;
}

TEST(CheckOleType, DecisionBeforeDamageStands) {
  CfbBuilder b;
  uint32_t wb = b.Add(Stream("Workbook"));
  uint32_t x = b.Add(Stream("Zzzzzzzzz"));
  b.Children(0, {wb, x});
  std::string s = b.Build();
  // The visitor returns false at "Workbook", and Walk ends without error before it takes up the
  // right sibling, so this link is not looked at. EntryOffset uses the table size noted by Build,
  // which must have run first.
  testing::Put32(s, b.EntryOffset(x) + 72, wb);  // cycle after the decision
  EXPECT_EQ(Check(s), kXls);
}

TEST(CheckOleType, DeepTreesDoNotRecurse) {
  // A long chain of nested storages: the walk is iterative.
  CfbBuilder b;
  uint32_t parent = 0;
  // Gives 3002 entries with the root and the final stream: 751 directory sectors and 6 allocation
  // table sectors, so the directory chain also crosses from one table sector to the next.
  for (int i = 0; i < 3000; ++i) {
    uint32_t s = b.Add(Storage("s"));
    b.Children(parent, {s});
    parent = s;
  }
  b.Children(parent, {b.Add(Stream("PowerPoint Document"))});
  EXPECT_EQ(Check(b.Build()), kPpt);
}

// A header whose allocation table, with 109 sectors listed in the header,
// chains every sector to the next: a directory chain through whatever
// follows the table, which in a sparse file is a hole of zeros.
std::string ChainingHeader(int major) {
  CfbBuilder b(major);
  const std::string built = b.Build();
  const size_t ssz = b.SectorSize();
  std::string s = built.substr(0, ssz);
  // Header plus 109 table sectors and nothing more: the directory's first sector, 109, begins
  // exactly where the content ends.
  s.resize(ssz * 110, '\0');
  testing::Put32(s, 44, 109);
  testing::Put32(s, 48, 109);
  testing::Put32(s, 68, 0xFFFFFFFE);
  testing::Put32(s, 72, 0);
  for (uint32_t i = 0; i < 109; ++i) testing::Put32(s, 76 + 4 * i, i);
  // With 512-byte sectors the table has 109 * 128 = 13952 slots, and the chain fails on leaving
  // it, at 55376 entries. With 4 KiB sectors the table is long enough that the limit of 65536
  // entries stops the chain first, after 2048 directory sectors.
  for (uint32_t j = 0; j < 109 * ssz / 4; ++j) testing::Put32(s, ssz + 4 * j, j < 109 ? 0xFFFFFFFD : j + 1);
  return s;
}

// What a compound file costs is bounded by what it holds and by fixed caps,
// never by its header's counts or its apparent size.
TEST(CheckOleType, SparseFilesCostWhatTheyHold) {
  CfbBuilder b;
  b.Children(0, {b.Add(Stream("Workbook"))});
  const std::string doc = b.Build();
  const std::string header = doc.substr(0, 512);
  auto with = [](std::string s, std::function<void(std::string&)> change) {
    change(s);
    return s;
  };
  using testing::Put32;
  struct Case {
    const char* what;
    std::string content;
    OleType want;
  };
  // With the header alone, the table and directory read as zeros: sector 1 leads to sector 0,
  // which leads to itself and is refused as visited. At these sizes even 0xFFFFFFFF table sectors
  // pass the check against the sector count, so the DIFAT chain into the hole is followed until it
  // repeats.
  const Case cases[] = {
      {"header alone", header, kOle},
      {"a document grown sparse keeps its kind", doc, kXls},
      {"four billion table sectors, a DIFAT chain into the hole",
       with(header, [](std::string& s) {
         Put32(s, 44, 0xFFFFFFFF);
         Put32(s, 68, 5000);
         Put32(s, 72, 0x7FFFFFFF);
       }),
       kOle},
      {"a directory far into the hole", with(header, [](std::string& s) { Put32(s, 48, 0xFFFFFFF0); }), kOle},
      {"512-byte sectors chained through the hole", ChainingHeader(3), kOle},
      {"4 KiB sectors chained through the hole", ChainingHeader(4), kOle},
  };
  for (uint64_t size : {uint64_t{1} << 44, uint64_t{1} << 62, ~uint64_t{0}}) {
    for (const Case& c : cases) {
      // The leading :: is needed because tavro::platform::testing hides GoogleTest's namespace
      // here.
      SCOPED_TRACE(::testing::Message() << c.what << " at " << size << " bytes");
      testing::SparseReaderAt sparse(c.content, size);
      testing::CountingReaderAt counted(sparse);
      EXPECT_EQ(CheckOleType(counted), c.want);
      // One MiB above the reader's own cap of 32 MiB.
      EXPECT_LE(counted.bytes(), uint64_t{33} << 20);
    }
  }
}

uint64_t PeakRssBytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall, so the later
  // reading minus the earlier one cannot wrap below zero.
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

// The same on real sparse files on a temporary folder and on /dev/shm
// (writable by every user): a 512-byte header truncated to 16 TiB and to
// 2^62 bytes where the file system allows it. Detection answers "ole"
// after a bounded amount of reading, and the process's peak memory does
// not grow with the apparent size.
TEST(CheckOleType, SparseFilesOnDisk) {
  CfbBuilder b;
  b.Children(0, {b.Add(Stream("Workbook"))});
  const std::string header = b.Build().substr(0, 512);
  int tried = 0;
  for (const std::string& folder : {std::filesystem::temp_directory_path().string(), std::string("/dev/shm")}) {
    // ext4 stops one block short of 16 TiB.
    for (uint64_t size : {(uint64_t{1} << 44) - 4096, uint64_t{1} << 62}) {
      SCOPED_TRACE(::testing::Message() << folder << " at " << size << " bytes");
      std::string path = folder + "/cfb-sparse-XXXXXX";
      // mkstemp writes the chosen name over the X's, so it needs the string's writable buffer.
      // Unlinking right after leaves nothing behind even when an assertion ends the test early.
      base::UniqueFd fd(::mkstemp(path.data()));
      if (!fd.valid()) continue;
      ::unlink(path.c_str());
      ASSERT_EQ(::pwrite(fd.get(), header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
      // Extending the file leaves a hole after the header. A file system that cannot hold this
      // size answers EFBIG or EINVAL, which passes over the size; another errno fails the test.
      if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        ASSERT_TRUE(errno == EFBIG || errno == EINVAL) << errno;
        continue;
      }
      ++tried;
      const uint64_t before = PeakRssBytes();
      FdReaderAt file(fd.get());
      testing::CountingReaderAt counted(file);
      EXPECT_EQ(CheckOleType(counted), kOle);
      EXPECT_LE(counted.bytes(), uint64_t{33} << 20);
      // The whole detection path, as quarantining a file runs it.
      base::Result<FileTypeInfo> kind = FileType(fd.get());
      // This call reads through the descriptor and not through the counter, so the memory check
      // below is what bounds it.
      ASSERT_TRUE(kind.ok()) << kind.error().Text();
      EXPECT_EQ(kind->ext, "ole");
      EXPECT_LT(PeakRssBytes() - before, uint64_t{256} << 20);
    }
  }
  // Reports a skip, since a plain pass would hide that no size was tried.
  if (tried == 0) GTEST_SKIP() << "no file system here takes a sparse file of 16 TiB";
}

}  // namespace
}  // namespace tavro::platform
