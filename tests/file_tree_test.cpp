/*
 * Checks which files a walk finds and which links it reports, whether a listed file is checked
 * again when its folder is opened later, and how results are handed on from several jobs. The walk
 * tests build a fresh tree, add links, and compare files and problems as relative paths, so the
 * random folder name drops out. The opening tests walk first, then open by index into that same
 * list. The last test counts items under a mutex to bound how many wait at once.
 */
#include "site/file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brezlin::pages {
namespace {

namespace fs = std::filesystem;

// A site and a folder beside it, in a fresh temporary folder:
//   site/index.html  site/docs/a.html  outside/secret.html
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brezlin-tree-XXXXXX").string();
    // mkdtemp() writes the real name over the X characters in place, so pattern must be a mutable
    // string and is used only after the call. On failure the constructor throws, and the
    // destructor then doesn't run.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root_ = pattern;
    fs::create_directories(root_ / "site" / "docs");
    fs::create_directories(root_ / "outside");
    for (const char* page : {"site/index.html", "site/docs/a.html", "outside/secret.html"}) {
      std::ofstream(root_ / page) << "<p>x</p>";
    }
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // remove_all() deletes a symbolic link itself and not what it leads to, so the link back up to
  // ".." doesn't send it round in a loop.
  ~Tree() { fs::remove_all(root_); }

  [[nodiscard]] const fs::path& root() const { return root_; }

  // The files and problems of a walk from `roots`, relative to the temporary
  // folder; a link not followed is marked "[outside]" or "[dangling]".
  std::pair<std::vector<std::string>, std::vector<std::string>> Walk(
      const std::vector<std::string>& roots) const {
    std::vector<fs::path> paths;
    for (const std::string& root : roots) paths.push_back(root_ / root);
    const FileList list =
        ListFiles(paths, [](std::string_view name) { return HasExtension(name, {".html"}); });
    std::pair<std::vector<std::string>, std::vector<std::string>> found;
    for (const fs::path& file : list.files) {
      // lexically_relative() works on the path's text and follows no link, so a page found as
      // site/alias.html keeps that name here.
      found.first.push_back(file.lexically_relative(root_).string());
    }
    for (const TreeProblem& problem : list.problems) {
      const std::string mark = problem.kind == TreeProblemKind::kLinkOutside    ? "[outside] "
                               : problem.kind == TreeProblemKind::kDanglingLink ? "[dangling] "
                                                                                : "";
      found.second.push_back(mark + problem.path.lexically_relative(root_).string() + ": " +
                             problem.why);
    }
    return found;
  }

 private:
  fs::path root_;
};

TEST(ListFiles, links_are_followed_only_into_the_folders_given) {
  constexpr std::string_view kOutside =
      ": symbolic link to outside the folders given, not followed";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    std::vector<std::string> roots;
    // Compared as a whole list, so both the order and the absence of duplicates count.
    std::vector<std::string> files;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"no links", [](const fs::path&) {}, {"site"}, {"site/docs/a.html", "site/index.html"}, {}},
      {"a link to a page inside is that page, once",
       [](const fs::path& root) { fs::create_symlink("index.html", root / "site/alias.html"); },
       {"site"},
       {"site/alias.html", "site/docs/a.html"},
       {}},
      {"a link to a page outside",
       [](const fs::path& root) {
         fs::create_symlink("../outside/secret.html", root / "site/evil.html");
       },
       {"site"},
       {"site/docs/a.html", "site/index.html"},
       {"[outside] site/evil.html" + std::string(kOutside)}},
      {"a link to a folder outside",
       [](const fs::path& root) { fs::create_directory_symlink("../outside", root / "site/more"); },
       {"site"},
       {"site/docs/a.html", "site/index.html"},
       {"[outside] site/more" + std::string(kOutside)}},
      {"a link into another folder given",
       [](const fs::path& root) {
         // The same target as in the case of a page outside, but here outside is a root too, so
         // the link is followed. The page is then listed once, as site/shared.html, and
         // outside/secret.html doesn't appear.
         fs::create_symlink("../outside/secret.html", root / "site/shared.html");
       },
       {"site", "outside"},
       {"site/docs/a.html", "site/index.html", "site/shared.html"},
       {}},
      {"a link back up",
       [](const fs::path& root) { fs::create_directory_symlink("..", root / "site/docs/up"); },
       {"site"},
       {"site/docs/a.html", "site/index.html"},
       {"site/docs/up: symbolic link loop, not followed"}},
      {"a link to nothing",
       [](const fs::path& root) {
         // The target would lie outside, yet the expected mark is dangling: that a link leads
         // nowhere counts before where it points.
         fs::create_symlink("../outside/gone.html", root / "site/gone.html");
       },
       {"site"},
       {"site/docs/a.html", "site/index.html"},
       {"[dangling] site/gone.html: dangling symbolic link, not followed"}},
      {"a link through a file to nothing",
       [](const fs::path& root) {
         // index.html is a plain file, so the lookup fails because a path component is no folder,
         // not because a name is missing. Both count as dangling.
         fs::create_symlink("index.html/x.html", root / "site/odd.html");
       },
       {"site"},
       {"site/docs/a.html", "site/index.html"},
       {"[dangling] site/odd.html: dangling symbolic link, not followed"}},
      {"a link to itself is a loop",
       [](const fs::path& root) { fs::create_symlink("self.html", root / "site/self.html"); },
       {"site"},
       {"site/docs/a.html", "site/index.html"},
       {"site/self.html: Too many levels of symbolic links"}},
      {"a root that does not exist",
       [](const fs::path&) {},
       {"none"},
       {},
       {"none: No such file or directory"}},
      {"a link outside to no page is none of our business",
       [](const fs::path& root) {
         // The filter goes by the link's own name: .txt isn't wanted, so neither the .html target
         // nor its place outside is reported.
         fs::create_symlink("../outside/secret.html", root / "site/secret.txt");
       },
       {"site"},
       {"site/docs/a.html", "site/index.html"},
       {}},
      {"a root may lead anywhere",
       [](const fs::path& root) { fs::create_symlink("outside/secret.html", root / "named.html"); },
       {"named.html"},
       {"named.html"},
       {}},
  };
  for (const Case& c : cases) {
    const Tree tree;
    c.make(tree.root());
    const auto [files, problems] = tree.Walk(c.roots);
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(problems, c.problems) << c.name;
  }
}

TEST(OpenFolderOf, a_link_put_in_after_the_walk_is_checked_where_it_leads) {
  struct Case {
    const char* name;
    const char* listed;  // the file, as the walk found it
    std::function<void(const fs::path& root)> swap;
    std::string error;  // or empty, when it opens
    // The file's name within the opened folder, after links are followed: site/index.html turned
    // into a link to docs/a.html gives a.html. Empty when the opening fails.
    const char* name_there;
  };
  const Case cases[] = {
      {"untouched", "site/docs/a.html", [](const fs::path&) {}, "", "a.html"},
      {"page to outside", "site/index.html",
       [](const fs::path& root) {
         fs::remove(root / "site/index.html");
         fs::create_symlink("../outside/secret.html", root / "site/index.html");
       },
       "symbolic link to outside the folders given, not followed", ""},
      {"folder to outside", "site/docs/a.html",
       [](const fs::path& root) {
         fs::rename(root / "site/docs", root / "moved");
         // Puts a page of the listed name in the folder outside, so that the refusal must come
         // from where the folder leads and not from a missing a.html.
         fs::copy_file(root / "outside/secret.html", root / "outside/a.html");
         fs::create_directory_symlink(root / "outside", root / "site/docs");
       },
       "symbolic link to outside the folders given, not followed", ""},
      {"page to a page inside", "site/index.html",
       [](const fs::path& root) {
         fs::remove(root / "site/index.html");
         fs::create_symlink("docs/a.html", root / "site/index.html");
       },
       "", "a.html"},
  };
  for (const Case& c : cases) {
    const Tree tree;
    const FileList list = ListFiles({tree.root() / "site"}, [](std::string_view name) {
      return HasExtension(name, {".html"});
    });
    const auto at = std::find(list.files.begin(), list.files.end(), tree.root() / c.listed);
    // Without this stop, a file not found would give an index one past the end of the list.
    ASSERT_NE(at, list.files.end()) << c.name;
    c.swap(tree.root());
    const FileFolder folder = OpenFolderOf(list, static_cast<std::size_t>(at - list.files.begin()));
    EXPECT_EQ(folder.error, c.error) << c.name;
    EXPECT_EQ(folder.name, c.name_there) << c.name;
    EXPECT_EQ(folder.folder.valid(), c.error.empty()) << c.name;
  }
}

// The folder of one file is kept open for the next: each file must still
// open in its own folder, whatever order they are asked for in.
TEST(OpenFolderOf, opens_each_file_in_its_own_folder_in_any_order) {
  const Tree tree;
  fs::create_directories(tree.root() / "site/docs/more");
  // docs and docs/more now each hold an a.html, so opening that name in a folder kept from an
  // earlier call would succeed with the wrong file.
  for (const char* page : {"site/docs/b.html", "site/docs/more/a.html"}) {
    std::ofstream(tree.root() / page) << "<p>y</p>";
  }
  const FileList list = ListFiles(
      {tree.root() / "site"}, [](std::string_view name) { return HasExtension(name, {".html"}); });
  ASSERT_EQ(list.files.size(), 4u);
  for (const std::size_t i : {0u, 1u, 2u, 3u, 1u, 3u, 0u, 2u, 2u}) {
    const FileFolder folder = OpenFolderOf(list, i);
    ASSERT_TRUE(folder.error.empty()) << list.files[i];
    struct stat there;
    struct stat listed;
    // Looks the name up from the open folder and doesn't follow a link, so the name must be that
    // of the file itself.
    ASSERT_EQ(::fstatat(folder.folder.get(), folder.name.c_str(), &there, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::stat(list.files[i].c_str(), &listed), 0);
    // Inode numbers are unique within one file system, which is enough here since the files share
    // one temporary folder. Equal numbers mean the same file, even where two names are alike.
    EXPECT_EQ(there.st_ino, listed.st_ino) << list.files[i];
  }
}
}  // namespace
}  // namespace brezlin::pages

namespace brezlin::pages {
namespace {

TEST(ForEachInOrder, hands_results_on_in_order_with_few_waiting) {
  for (const unsigned jobs : {1u, 2u, 5u}) {
    constexpr std::size_t kCount = 200;
    std::mutex mutex;
    std::size_t started = 0;
    std::size_t handed = 0;
    std::size_t most_ahead = 0;
    std::vector<std::size_t> order;
    ForEachInOrder<std::size_t>(
        kCount, jobs,
        [&](std::size_t i) {
          {
            // Covers just the counters and ends before the sleep; held longer, it would make the
            // jobs take turns.
            const std::lock_guard lock(mutex);
            ++started;
            // Items begun but not yet handed on, this one included because started is raised
            // first.
            most_ahead = std::max(most_ahead, started - handed);
          }
          // Later items finish first, so results must wait for earlier ones.
          std::this_thread::sleep_for(std::chrono::microseconds((kCount - i) % 7 * 50));
          return i * 2;
        },
        [&](std::size_t i, std::size_t& result) {
          EXPECT_EQ(result, i * 2);
          order.push_back(i);
          const std::lock_guard lock(mutex);
          ++handed;
        });
    ASSERT_EQ(order.size(), kCount) << jobs;
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i) << jobs;
    // The bound grows with the jobs and not with the 200 items: 5 for one job, 9 for two, 21 for
    // five.
    EXPECT_LE(most_ahead, 4 * jobs + 1) << jobs;
  }
}

}  // namespace
}  // namespace brezlin::pages
