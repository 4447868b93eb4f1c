/*
 * Compares whole trace lines with literal text, then checks the length limits and the name tables.
 * Most lines are built from a record and the scan flags that ScanFlagsFor derives from it, so a
 * change in either the formatting or that derivation shows up here.
 */
#include "User/Antivirus/OnAccess/DriverSDK/Trace.h"

#include <gtest/gtest.h>

#include <cstring>

#include "User/Antivirus/OnAccess/DriverSDK/HastrelCommon.h"

namespace qx::hastrel {
namespace {

// Process, user and sequence are fixed, so the expected lines differ only in what a case sets.
// `path` must fit its field with the terminator, as strcpy does not check.
VnodeWatcherData_3_ Record(uint64_t flags, uint32_t action, int64_t vtype, const char* path) {
  VnodeWatcherData_3_ r{};
  r.magic = 0xC5;
  r.version = 3;
  r.flags = flags;
  r.action = action;
  r.vnode_type = vtype;
  r.sequence = 7;
  r.pid = 4242;
  r.uid = 501;
  strcpy(r.proc_name, "opener");
  strcpy(r.path, path);
  // The length includes the terminator: "/a/b" gives 5.
  r.path_length = static_cast<uint32_t>(strlen(path) + 1);
  return r;
}

TEST(HastrelTrace, LineFormats) {
  struct Case {
    uint64_t flags;
    uint32_t action;
    int64_t vtype;
    const char* line;
  } cases[] = {
      {0x1, 1, 1, "[   7] \"/a/b\" VREG 4242(opener) uid=501 {read}(0x1) { OPEN  }\n"},
      {0x1, 2, 1, "[   7] \"/a/b\" VREG 4242(opener) uid=501 {}(0x1) { CLOSE }\n"},
      {0x0, 0x8A, 1, "[   7] \"/a/b\" VREG 4242(opener) uid=501 {read}(0x0) { READ_DATA EXECUTE READ_ATTRIBUTES }\n"},
      {0x0, 0x4C, 2,
       "[   7] \"/a/b\" VDIR 4242(opener) uid=501 {read}(0x0) { ADD_FILE SEARCH DELETE_CHILD }\n"},
      {0x124, 0x80000004u, 1,
       "[   7] \"/a/b\" VREG 4242(opener) uid=501 {no reply, network}(0x124) { WRITE_DATA ACCESS }\n"},
      {0x380, 0x600, -1,
       "[   7] \"/a/b\" (unknown) 4242(opener) uid=501 {ads, network, read, network image}(0x380) "
       "{ READ_EXTATTRIBUTES WRITE_EXTATTRIBUTES }\n"},
  };
  // Action masks are sums of bits: 0x8A is 0x80 + 0x8 + 0x2, which prints READ_DATA EXECUTE
  // READ_ATTRIBUTES. Rows with flag 0x1 hold an operation code instead.
  for (const auto& c : cases) {
    auto r = Record(c.flags, c.action, c.vtype, "/a/b");
    EXPECT_EQ(TraceLine(r, ScanFlagsFor(r)), c.line);
  }
}

TEST(HastrelTrace, LongLinesAreCut) {
  std::string path(900, 'p');
  // The head with 900 path characters still fits in the buffer; the words for a full action mask
  // then push the line over the limit.
  auto r = Record(0, 0xFFFFFFFFu, 1, path.c_str());
  std::string line = TraceLine(r, ScanFlagsFor(r));
  ASSERT_EQ(line.size(), 1023u);
  EXPECT_EQ(line.back(), '\n');
  // A record whose path fills the whole field has no room for the head.
  std::string full(1023, 'q');
  // The 1023 path characters and the opening bracket alone reach 1024, so the head is refused and
  // the line is empty.
  auto big = Record(0, 2, 1, full.c_str());
  EXPECT_EQ(TraceLine(big, 0), "");
}

TEST(HastrelTrace, NameTables) {
  struct Case {
    int64_t value;
    const char* vtype;
    const char* fileop;
    const char* vtag;
  } cases[] = {
      {-1, "(unknown)", "(unknown)", "(unknown)"}, {0, "VNON", "(unknown)", "VT_NON"},
      {1, "VREG", "OPEN ", "VT_UFS"},              {7, "VFIFO", "DELETE", "VT_FDESC"},
      {10, "VCPLX", "(unknown)", "VT_UMAP"},       {11, "(unknown)", "(unknown)", "VT_KERNFS"},
      {16, "(unknown)", "(unknown)", "VT_HFS"},    {24, "(unknown)", "(unknown)", "VT_OTHER"},
      {25, "(unknown)", "(unknown)", nullptr},
  };
  // One number is looked up in all three tables: 7 is VFIFO, DELETE and VT_FDESC. The cast turns
  // -1 into 0xFFFFFFFF, which lies outside the operations, and EXPECT_STREQ accepts the null name
  // expected for tag 25.
  for (const auto& c : cases) {
    EXPECT_STREQ(vtype_name(c.value), c.vtype) << c.value;
    EXPECT_STREQ(fileop_action_name(static_cast<uint32_t>(c.value)), c.fileop) << c.value;
    EXPECT_STREQ(vtag_name(c.value), c.vtag) << c.value;
  }
}

}  // namespace
}  // namespace qx::hastrel
