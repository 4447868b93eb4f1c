/*
 * Builds small trees of real folders and symbolic links and checks that opening, creating and
 * removing never go through a link. Most open tests loop over kImpls, so the normal entry point
 * and the component walk must give the same errno for the same path. Other tests cover the parent
 * folder helper and removal by identity, where a name is given to something else between lookup
 * and use. The last one races the opener against a thread that keeps swapping a folder and a link.
 */
#include "base/no_symlinks.h"

#include "base/folder_swapper_for_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tavro::base {
namespace {

// A temporary folder that is deleted with the object. If it cannot be created, path_ stays empty
// and the destructor removes nothing.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = std::filesystem::temp_directory_path() / "nosymlinks-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so the path is copied only
    // after it succeeds.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor. Links
    // in the tree are removed themselves, not followed.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }
  std::string Dir(const std::string& name) const {
    std::filesystem::create_directories(Sub(name));
    return Sub(name);
  }
  // The stream is a temporary that closes at the end of its statement, so the content is written
  // before the path is returned. The parent folder must exist already.
  std::string File(const std::string& name, const std::string& content) const {
    std::ofstream(Sub(name), std::ios::binary) << content;
    return Sub(name);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads at explicit offsets, so the descriptor's own position does not matter and is not moved. A
// read error ends the loop like the end of the file does.
std::string ReadFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) out.append(buf, n);
  return out;
}

// Does not follow links, so a dangling link counts as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

using OpenFn = std::function<Result<UniqueFd>(const std::string&, int, mode_t)>;

struct Impl {
  const char* name;
  OpenFn open;
};

// Where the kernel has openat2, the first entry does not reach the walk, so the walk needs an
// entry of its own.
const Impl kImpls[] = {
    {"openat2 or walk", [](const std::string& p, int f, mode_t m) { return OpenNoSymlinks(p, f, m); }},
    {"walk", [](const std::string& p, int f, mode_t m) { return internal::OpenNoSymlinksByWalk(p, f, m); }},
};

TEST(NoSymlinksTest, OpensRealPathsAndRefusesEveryLink) {
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  s.Dir("real/sub");
  s.File("real/sub/f", "content");
  s.Dir("secret");
  s.File("secret/f", "secret");
  ASSERT_EQ(::symlink(s.Sub("secret").c_str(), s.Sub("real/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("secret", s.Sub("rellink").c_str()), 0);
  // This link leads to an ordinary file in the same tree: it is refused for being a link, wherever
  // it points.
  ASSERT_EQ(::symlink(s.Sub("real/sub/f").c_str(), s.Sub("real/linkfile").c_str()), 0);

  // "." and ".." are fine between real folders, but "linkdir/.." is refused: the link would have
  // to be entered first, even though the text of the path cancels it out. A plain file in the
  // middle stays ENOTDIR, so ELOOP is kept for links.
  struct Case {
    std::string path;
    int err;  // 0: opens and reads `want`
    std::string want;
  } cases[] = {
      {s.Sub("real/sub/f"), 0, "content"},
      {s.Sub("real//sub/./f"), 0, "content"},
      {s.Sub("real/sub/../sub/f"), 0, "content"},
      {s.Sub("real/linkdir/f"), ELOOP, ""},
      {s.Sub("rellink/f"), ELOOP, ""},
      {s.Sub("real/linkfile"), ELOOP, ""},
      {s.Sub("real/linkdir/../sub/f"), ELOOP, ""},
      {s.Sub("real/missing"), ENOENT, ""},
      {s.Sub("real/sub/f/below"), ENOTDIR, ""},
      {"", ENOENT, ""},
  };
  for (const Impl& impl : kImpls) {
    for (const Case& c : cases) {
      Result<UniqueFd> fd = impl.open(c.path, O_RDONLY, 0);
      if (c.err == 0) {
        ASSERT_TRUE(fd.ok()) << impl.name << " " << c.path << ": " << fd.error().Text();
        EXPECT_EQ(ReadFd(fd->get()), c.want) << impl.name << " " << c.path;
      } else {
        ASSERT_FALSE(fd.ok()) << impl.name << " " << c.path;
        EXPECT_EQ(fd.error().Errno(), c.err) << impl.name << " " << c.path << ": " << fd.error().Text();
        // rfind with position 0 tests only the start of the text, so this is a prefix check.
        EXPECT_EQ(fd.error().Text().rfind("open " + c.path + ": ", 0), 0u) << fd.error().Text();
      }
    }
#if defined(O_PATH)
    // A path-only descriptor would name the link itself: refused all the same.
    Result<UniqueFd> p = impl.open(s.Sub("real/linkfile"), O_PATH, 0);
    EXPECT_FALSE(p.ok()) << impl.name;
    EXPECT_EQ(p.error().Errno(), ELOOP) << impl.name;
#endif
    // A link opened as a folder can fail with ENOTDIR in the kernel; the walk turns that into
    // ELOOP to agree with openat2.
    Result<UniqueFd> dir = impl.open(s.Sub("real/linkdir"), O_RDONLY | O_DIRECTORY, 0);
    EXPECT_EQ(dir.error().Errno(), ELOOP) << impl.name;
  }
}

TEST(NoSymlinksTest, CreatesOnlyInsideRealFolders) {
  for (const Impl& impl : kImpls) {
    // Made anew for each implementation, because the O_EXCL create below would fail on a file left
    // by the previous round.
    Scratch s;
    s.Dir("real");
    s.Dir("secret");
    ASSERT_EQ(::symlink(s.Sub("secret").c_str(), s.Sub("link").c_str()), 0);
    Result<UniqueFd> made = impl.open(s.Sub("real/new"), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_TRUE(made.ok()) << impl.name << ": " << made.error().Text();
    struct stat st;
    ASSERT_EQ(::fstat(made->get(), &st), 0);
    // Only the owner bits are compared, as the umask may clear others: 0640 & 0700 is 0600.
    EXPECT_EQ(st.st_mode & 0700, 0600u);

    Result<UniqueFd> through = impl.open(s.Sub("link/new"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_EQ(through.error().Errno(), ELOOP) << impl.name;
    EXPECT_FALSE(Exists(s.Sub("secret/new"))) << impl.name;
    // A dangling link in the last place is not created through either.
    ASSERT_EQ(::symlink(s.Sub("secret/made").c_str(), s.Sub("real/dangling").c_str()), 0);
    // Without O_EXCL, which would refuse an existing name by itself, a plain open would follow the
    // link and create its target.
    Result<UniqueFd> dangling = impl.open(s.Sub("real/dangling"), O_WRONLY | O_CREAT, 0600);
    EXPECT_FALSE(dangling.ok()) << impl.name;
    EXPECT_FALSE(Exists(s.Sub("secret/made"))) << impl.name;
  }
}

TEST(NoSymlinksTest, ParentFolderAndName) {
  Scratch s;
  s.Dir("a/b");
  s.File("a/b/f", "x");
  s.Dir("secret");
  ASSERT_EQ(::symlink(s.Sub("secret").c_str(), s.Sub("a/link").c_str()), 0);

  Result<ParentFolder> p = OpenParentNoSymlinks(s.Sub("a/b/f"));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->name, "f");
  struct stat via_fd, via_path;
  ASSERT_EQ(::fstat(p->fd.get(), &via_fd), 0);
  ASSERT_EQ(::stat(s.Sub("a/b").c_str(), &via_path), 0);
  EXPECT_EQ(via_fd.st_ino, via_path.st_ino);

  // The descriptor keeps naming the folder that was resolved when its path
  // is swapped for a link afterwards.
  ASSERT_EQ(::rename(s.Sub("a/b").c_str(), s.Sub("a/moved").c_str()), 0);
  ASSERT_EQ(::symlink(s.Sub("secret").c_str(), s.Sub("a/b").c_str()), 0);
  s.File("secret/f", "secret");
  // Removes the file in "a/moved", the folder that was resolved, although the path "a/b" now leads
  // to "secret".
  ASSERT_EQ(::unlinkat(p->fd.get(), p->name.c_str(), 0), 0);
  EXPECT_FALSE(Exists(s.Sub("a/moved/f")));
  EXPECT_TRUE(Exists(s.Sub("secret/f")));

  // This table relies on the swap above: "a/b/f" gives ELOOP only because "a/b" is a link by now.
  // A trailing slash leaves an empty last component, hence EINVAL for "a/moved/".
  struct Case {
    std::string path;
    int err;
  } bad[] = {
      {s.Sub("a/link/f"), ELOOP}, {s.Sub("a/b/f"), ELOOP},  {s.Sub("nope/f"), ENOENT},
      {"/", EINVAL},              {s.Sub("a/."), EINVAL},   {s.Sub("a/.."), EINVAL},
      {s.Sub("a/moved/"), EINVAL}, {"", EINVAL},
  };
  for (const Case& c : bad) {
    Result<ParentFolder> r = OpenParentNoSymlinks(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Errno(), c.err) << c.path << ": " << r.error().Text();
  }
  for (const Case& c : bad) {
    ParentFolder out;
    int err = 0;
    EXPECT_FALSE(OpenParentNoSymlinks(c.path, &out, &err)) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
    // On failure the output is left as it was, without a descriptor.
    EXPECT_FALSE(out.fd.valid());
  }
  // The only slash is the first character, so the parent has to become "/" and not an empty path.
  Result<ParentFolder> root_child = OpenParentNoSymlinks("/etc");
  ASSERT_TRUE(root_child.ok());
  EXPECT_EQ(root_child->name, "etc");
}

TEST(NoSymlinksTest, UnlinkIfSameLeavesAReplacementAlone) {
  Scratch s;
  std::string f = s.File("f", "scanned");
  struct stat scanned;
  ASSERT_EQ(::stat(f.c_str(), &scanned), 0);
  UniqueFd dir(::open(s.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());

  // Another file put in its place keeps its name.
  ASSERT_EQ(::rename(f.c_str(), s.Sub("kept").c_str()), 0);
  s.File("f", "replacement");
  // The scanned file lives on as "kept", so its inode number cannot be reused for the replacement
  // and the two are sure to differ.
  EXPECT_EQ(UnlinkIfSame(dir.get(), "f", scanned), ESTALE);
  EXPECT_TRUE(Exists(f));
  // So does a link to the file itself.
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_EQ(::symlink(s.Sub("kept").c_str(), f.c_str()), 0);
  // The link is judged by its own inode and not by that of the scanned file it points to.
  EXPECT_EQ(UnlinkIfSame(dir.get(), "f", scanned), ESTALE);
  EXPECT_TRUE(Exists(s.Sub("kept")));

  EXPECT_EQ(UnlinkIfSame(dir.get(), "missing", scanned), ENOENT);
  // Identity decides, not the name: the scanned file is removed under its new name.
  EXPECT_EQ(UnlinkIfSame(dir.get(), "kept", scanned), 0);
  EXPECT_FALSE(Exists(s.Sub("kept")));
}

// A folder on the path and a link to another folder trade places as fast as
// they can while the path is opened: a descriptor is either the real file or
// an error, never the file behind the link.
TEST(NoSymlinksTest, FolderSwappedForALinkNeverRedirects) {
  for (const Impl& impl : kImpls) {
    Scratch s;
    s.Dir("user/d");
    s.File("user/d/f", "user");
    s.Dir("secret");
    s.File("secret/f", "secret");
    ASSERT_EQ(::symlink(s.Sub("secret").c_str(), s.Sub("user/swap").c_str()), 0);
    // Both names must exist by now, since an exchange needs two. Declared after the scratch
    // folder, the swapper is destroyed first, so its thread has ended before the tree is deleted,
    // also when an ASSERT returns early.
    testing::FolderSwapper swapper(s.Sub("user/d"), s.Sub("user/swap"));
    int opened = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
      Result<UniqueFd> fd = impl.open(s.Sub("user/d/f"), O_RDONLY, 0);
      if (!fd.ok()) {
        // A refusal is a correct result whatever its errno; only an opened file has its content
        // checked.
        ++refused;
        continue;
      }
      ++opened;
      ASSERT_EQ(ReadFd(fd->get()), "user") << impl.name << " round " << round;
    }
    swapper.Stop();
    // Without a single swap the rounds would have raced nothing, and passing would prove nothing.
    EXPECT_GT(swapper.swaps(), 0) << impl.name;
    EXPECT_EQ(opened + refused, 3000);
  }
}

}  // namespace
}  // namespace tavro::base
