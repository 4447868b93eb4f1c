/*
 * Runs the path helpers on real files, folders and symbolic links and checks their return codes,
 * the resulting contents and the permission bits. The fixture makes a fresh temporary folder for
 * each test and removes it afterwards, so tests share no state on disk apart from one fixed path
 * used for the cross-device move. Within a test the steps often build on each other: a destination
 * left by one call is the source or the existing target of the next. Success is 0, and most
 * failures are compared with a plain errno value, while -1 marks an entry of the wrong kind.
 */
#include "User/_common/Projects/CommonBase/op_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qx::common {
namespace {

class OpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the XXXXXX in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qx-opfiles-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // dir_ holds just the template's letters, digits, slashes and dashes, so the shell command needs
  // no quoting.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // An existing file is truncated first. The separate chmod sets the exact bits, because the mode
  // of a file made by ofstream is cut down by the umask and an existing file would keep its old
  // mode.
  void Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::ofstream(P(name)) << text;
    chmod(P(name).c_str(), mode);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(P(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Follows links, so a link reports its target's bits. A result of 0 also stands for a path that
  // stat cannot reach.
  mode_t Mode(const std::string& name) {
    struct stat st;
    return stat(P(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
};

TEST_F(OpFiles, KindChecks) {
  Write("file", "x");
  mkdir(P("folder").c_str(), 0755);
  symlink(P("folder").c_str(), P("link-folder").c_str());
  symlink(P("file").c_str(), P("link-file").c_str());
  // Nothing named "gone" is ever created, so the link itself exists but following it fails. The
  // helpers are expected to answer ENOENT for it, just as for a name that is absent.
  symlink(P("gone").c_str(), P("dangling").c_str());
  // In the three number columns 0 means the kind matches, -1 means something else is there, and an
  // errno means the path leads nowhere. A link to a folder passes both as folder and as
  // link-folder, but the real folder gives -1 for the latter.
  struct Case {
    const char* name;
    int folder, file, link_folder;
    bool file_or_folder;
  } cases[] = {
      {"file", -1, 0, -1, true},
      {"folder", 0, -1, -1, true},
      {"link-folder", 0, -1, 0, true},
      {"link-file", -1, 0, -1, true},
      {"dangling", ENOENT, ENOENT, ENOENT, false},
      {"missing", ENOENT, ENOENT, ENOENT, false},
  };
  for (const auto& c : cases) {
    std::string p = P(c.name);
    EXPECT_EQ(VerifyIsFolder(p.c_str()), c.folder) << c.name;
    EXPECT_EQ(VerifyIsFile(p.c_str()), c.file) << c.name;
    EXPECT_EQ(VerifyIsLinkFolder(p.c_str()), c.link_folder) << c.name;
    EXPECT_EQ(VerifyIsFileOrFolder(p.c_str()), c.file_or_folder) << c.name;
  }
  // The length argument cuts the path: the first P("file").size() characters of
  // ".../file-and-more" name the existing file, while the full length names nothing.
  std::string longer = P("file") + "-and-more";
  EXPECT_TRUE(VerifyIsFileIn(longer.c_str(), P("file").size()));
  EXPECT_FALSE(VerifyIsFileIn(longer.c_str(), longer.size()));
  EXPECT_FALSE(VerifyIsFileIn(P("folder").c_str(), P("folder").size()));
  EXPECT_EQ(VerifyIsFolder(nullptr), EINVAL);
}

TEST_F(OpFiles, LinkTargets) {
  mkdir(P("real").c_str(), 0755);
  symlink(P("real").c_str(), P("abs").c_str());
  symlink("real", P("rel").c_str());
  symlink(P("abs").c_str(), P("chain").c_str());
  char out[1024];
  // Without flags just one link is read, so "chain" gives the path of "abs"; kLinkFollowTwice
  // reads that link too and reaches "real". A real folder is EINVAL unless kLinkFolderIsItself
  // lets it stand for itself, and that flag does not rescue a missing path.
  struct Case {
    const char* name;
    uint32_t flags;
    int result;
    std::string target;
  } cases[] = {
      {"abs", 0, 0, P("real")},
      {"rel", 0, 0, P("real")},  // relative to the link's folder
      {"chain", 0, 0, P("abs")},
      {"chain", kLinkFollowTwice, 0, P("real")},
      {"real", 0, EINVAL, ""},
      {"real", kLinkFolderIsItself, 0, P("real")},
      {"missing", kLinkFolderIsItself, ENOENT, ""},
  };
  for (const auto& c : cases) {
    // Clears the previous row's answer, which could otherwise pass for this one, since several
    // rows expect the same target.
    out[0] = '\0';
    EXPECT_EQ(GetFolderByLinkBase(P(c.name).c_str(), out, sizeof(out), c.flags), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(std::string(out), c.target) << c.name;
    }
  }
  // Four bytes cannot hold a path that starts with /tmp/, so the call has to report the short
  // buffer instead of a cut-off target.
  char small[4];
  EXPECT_EQ(GetFolderByLinkBase(P("abs").c_str(), small, sizeof(small), 0), ENAMETOOLONG);
  EXPECT_EQ(GetFolderByLinkInFolder(dir_.c_str(), "abs", out, sizeof(out), 0), 0);
  EXPECT_EQ(std::string(out), P("real"));
  // GetFullPathFolder resolves links along the whole path. If /tmp is itself a link, the answer
  // does not start with dir_, so the expected value is built from the resolved folder.
  char real_dir[1024];
  ASSERT_NE(realpath(dir_.c_str(), real_dir), nullptr);
  EXPECT_EQ(GetFullPathFolder(P("chain").c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), std::string(real_dir) + "/real");
  EXPECT_EQ(GetFullPathFolder(P("real").c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), std::string(real_dir) + "/real");
}

TEST_F(OpFiles, LinksAndFolders) {
  mkdir(P("a").c_str(), 0755);
  mkdir(P("b").c_str(), 0755);
  EXPECT_EQ(CreateLink(P("l").c_str(), P("a").c_str()), 0);
  EXPECT_EQ(CreateLink(P("l").c_str(), P("b").c_str()), 0);  // replaced
  char out[1024];
  ASSERT_EQ(GetFolderByLink(P("l").c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), P("b"));
  EXPECT_EQ(DeleteLink(P("l").c_str()), 0);
  EXPECT_EQ(DeleteLink(P("l").c_str()), ENOENT);

  EXPECT_EQ(MakeFolder(P("x/y/z").c_str()), 0);
  EXPECT_EQ(Mode("x/y/z"), 0755u);
  // 0700 differs from the 0755 given at creation, so a second call that set the mode again would
  // show.
  chmod(P("x/y/z").c_str(), 0700);
  EXPECT_EQ(MakeFolder(P("x/y/z").c_str()), 0);  // existing: nothing changes
  EXPECT_EQ(Mode("x/y/z"), 0700u);
  // A plain file in the way gives EEXIST as the last component, but ENOTDIR when it would have to
  // be a parent.
  Write("plain", "x");
  EXPECT_EQ(MakeFolder(P("plain").c_str()), EEXIST);
  EXPECT_EQ(MakeFolder(P("plain/sub").c_str()), ENOTDIR);

  // The tree holds a file, nested folders and a link pointing outside it. Deletion must remove the
  // link without descending through it, or folder "a" would be lost.
  Write("x/y/f", "data");
  symlink(P("a").c_str(), P("x/link-out").c_str());
  EXPECT_EQ(DeleteFolder(P("x").c_str()), 0);
  EXPECT_NE(access(P("x").c_str(), F_OK), 0);
  EXPECT_EQ(VerifyIsFolder(P("a").c_str()), 0);  // the link's target stays
  EXPECT_EQ(DeleteFolder(P("x").c_str()), ENOENT);
}

TEST_F(OpFiles, FileCopies) {
  std::string big(5000, 'q');
  Write("src", big, 0750);
  // kCopySourceMode takes the source's 0750, even over a destination that had 0604, while 0600 is
  // applied as given.
  struct Case {
    uint32_t mode;
    mode_t existing;  // 0: no destination before
    mode_t after;
  } cases[] = {
      {kCopySourceMode, 0, 0750},
      {0600, 0, 0600},
      {0, 0, 0},
      {kCopySourceMode, 0604, 0750},
  };
  for (const auto& c : cases) {
    // Drops the file left by the previous row, so its mode cannot carry over and existing == 0
    // really means no destination.
    unlink(P("dst").c_str());
    if (c.existing) Write("dst", "old content that is longer than nothing", c.existing);
    ASSERT_EQ(CopyFileInternal(P("src").c_str(), P("dst").c_str(), c.mode), 0);
    EXPECT_EQ(Read("dst"), big);
    EXPECT_EQ(Mode("dst"), c.after) << c.mode;
  }
  // Unlike the plain copy above, an upgrade replaces the content but keeps the mode of a
  // destination that exists. With none to keep, it falls back to the source's 0750.
  Write("dst", "old", 0604);
  ASSERT_EQ(CopyFileUpgrade(P("src").c_str(), P("dst").c_str()), 0);
  EXPECT_EQ(Read("dst"), big);
  EXPECT_EQ(Mode("dst"), 0604u);
  unlink(P("dst").c_str());
  ASSERT_EQ(CopyFileUpgrade(P("src").c_str(), P("dst").c_str()), 0);
  EXPECT_EQ(Mode("dst"), 0750u);

  EXPECT_EQ(CopyFile(P("missing").c_str(), P("dst").c_str()), ENOENT);
  mkdir(P("folder").c_str(), 0755);
  EXPECT_EQ(CopyFile(P("folder").c_str(), P("dst").c_str()), -1);
  EXPECT_EQ(CopyFile(P("src").c_str(), P("no/such/dst").c_str()), ENOENT);
}

TEST_F(OpFiles, FolderCopiesAndMoves) {
  mkdir(P("src").c_str(), 0750);
  mkdir(P("src/sub").c_str(), 0700);
  Write("src/sub/f", "inner", 0640);
  Write("src/top", "top", 0600);
  // The link text is relative, so after the copy it resolves inside dst. Reading dst/link proves
  // that it works, and readlink below proves that it was copied as a link and not as the file's
  // content.
  symlink("sub/f", P("src/link").c_str());
  mkdir(P("dst").c_str(), 0755);
  ASSERT_EQ(CopyFolder(P("src").c_str(), P("dst").c_str()), 0);
  EXPECT_EQ(Read("dst/sub/f"), "inner");
  EXPECT_EQ(Mode("dst/sub/f"), 0640u);
  // The source subfolder has 0700, yet its copy gets 0755: files and the top folder take over
  // their modes, folders below do not.
  EXPECT_EQ(Mode("dst/sub"), 0755u);
  EXPECT_EQ(Read("dst/top"), "top");
  EXPECT_EQ(Read("dst/link"), "inner");
  EXPECT_EQ(Mode("dst"), 0750u);
  // readlink adds no terminator. The zeroed array and the size less one keep the text terminated.
  char target[64] = {};
  ASSERT_GT(readlink(P("dst/link").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "sub/f");

  // The third argument decides the top folder's mode: kCopyKeepMode leaves 0711 alone, a number
  // such as 0705 is applied. The second call also copies over a folder that is already filled.
  mkdir(P("keep").c_str(), 0711);
  ASSERT_EQ(CopyFolderInternal(P("src").c_str(), P("keep").c_str(), kCopyKeepMode), 0);
  EXPECT_EQ(Mode("keep"), 0711u);
  ASSERT_EQ(CopyFolderInternal(P("src").c_str(), P("keep").c_str(), 0705), 0);
  EXPECT_EQ(Mode("keep"), 0705u);
  EXPECT_EQ(CopyFolder(P("src").c_str(), P("absent").c_str()), ENOENT);

  // Copy chooses by the source's kind; Replace removes the source after.
  Write("one", "1", 0600);
  Write("two", "old", 0644);
  ASSERT_EQ(Copy(P("one").c_str(), P("two").c_str(), 0), 0);  // upgrade: keeps 0644
  EXPECT_EQ(Mode("two"), 0644u);
  ASSERT_EQ(Replace(P("one").c_str(), P("three").c_str()), 0);
  EXPECT_EQ(Read("three"), "1");
  EXPECT_NE(access(P("one").c_str(), F_OK), 0);
  mkdir(P("moved").c_str(), 0755);
  ASSERT_EQ(Replace(P("src").c_str(), P("moved").c_str()), 0);
  EXPECT_EQ(Read("moved/sub/f"), "inner");
  EXPECT_NE(access(P("src").c_str(), F_OK), 0);
  // This uses up "three", so the next call finds no source and must return ENOENT.
  ASSERT_EQ(ReplaceFile(P("three").c_str(), P("four").c_str()), 0);
  EXPECT_EQ(ReplaceFileUpgrade(P("three").c_str(), P("four").c_str()), ENOENT);

  ASSERT_EQ(RenameOrMove(P("four").c_str(), P("five").c_str()), 0);
  EXPECT_EQ(Read("five"), "1");
  EXPECT_EQ(RenameOrMove(P("four").c_str(), P("five").c_str()), ENOENT);
}

// Across file systems a move becomes a copy and a removal.
TEST_F(OpFiles, MoveAcrossFileSystems) {
  // Usually a separate tmpfs mount, where rename from /tmp fails with EXDEV. The path lies outside
  // dir_, so TearDown does not clean it; leftovers are removed first and the result at the end.
  std::string shm = "/dev/shm/qx-opfiles-move";
  std::system(("rm -rf " + shm).c_str());
  if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no second file system to move to";
  Write("f", "payload", 0640);
  int r = RenameOrMove(P("f").c_str(), shm.c_str());
  ASSERT_EQ(r, 0);
  std::ifstream in(shm);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "payload");
  EXPECT_NE(access(P("f").c_str(), F_OK), 0);
  unlink(shm.c_str());
}

}  // namespace
}  // namespace qx::common
