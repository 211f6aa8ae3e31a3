// gorvel::resolve_model_dir: a hub cache folder stands for the snapshot its
// refs/main names; anything else stands for itself; a refs/main that is not a
// plain revision hash is refused before it can name a path.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gorvel/hub.hpp"
#include "support.hpp"

using namespace test_support;

namespace {

const std::string hash = "0123456789abcdef0123456789abcdef01234567";

// A cache folder models--org--name in a fresh folder, its refs/main holding
// `ref` and a snapshot folder for `hash`.
std::string cache_folder(const std::string& ref) {
  const std::string cache = fresh_dir() + "/models--org--name";
  std::filesystem::create_directories(cache + "/refs");
  std::filesystem::create_directories(cache + "/snapshots/" + hash);
  std::filesystem::create_directories(cache + "/blobs");
  write_file(cache + "/refs/main", ref);
  return cache;
}

TEST(Hub, ACacheFolderStandsForTheSnapshotOfItsMainRef) {
  for (const std::string& ref : {hash, hash + "\n", std::string("0123456")}) {
    SCOPED_TRACE(ref);
    const std::string cache = cache_folder(ref);
    const std::string short_hash = ref == "0123456" ? ref : hash;
    std::filesystem::create_directories(cache + "/snapshots/" + short_hash);
    const gorvel::resolved_model_dir r = gorvel::resolve_model_dir(cache);
    EXPECT_TRUE(r.from_cache);
    EXPECT_EQ(r.revision, short_hash);
    EXPECT_EQ(r.path, cache + "/snapshots/" + short_hash);
    // A trailing slash is no other folder.
    EXPECT_EQ(gorvel::resolve_model_dir(cache + "/").path, cache + "/snapshots/" + short_hash);
  }
}

TEST(Hub, OtherPathsStandForThemselves) {
  const std::string plain = fresh_dir();
  const std::string with_model = cache_folder(hash);
  write_file(with_model + "/model.safetensors", "");
  const std::string file = fresh_dir() + "/models--a--file";
  write_file(file, hash);
  for (const std::string& path :
       {plain, with_model, file, plain + "/models--missing", with_model + "/snapshots/" + hash}) {
    SCOPED_TRACE(path);
    const gorvel::resolved_model_dir r = gorvel::resolve_model_dir(path);
    EXPECT_FALSE(r.from_cache);
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.revision, "");
  }
}

TEST(Hub, ARefThatIsNoPlainHashOrNamesNoSnapshotIsRefused) {
  struct bad_case {
    std::string ref;
    gorvel::errc kind;
    std::string message;
  };
  const std::vector<bad_case> cases = {
      {"../../../../etc", gorvel::errc::format, "is not a revision hash"},
      {hash + "/../" + hash, gorvel::errc::format, "is not a revision hash"},
      {"", gorvel::errc::format, "is not a revision hash"},
      {"abc", gorvel::errc::format, "is not a revision hash"},
      {hash + hash + "0", gorvel::errc::format, "is not a revision hash"},
      {std::string(300, 'a'), gorvel::errc::format, "is too long"},
      {"fedcba9876543210fedcba9876543210fedcba98", gorvel::errc::not_found,
       "Hub cache snapshot not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const std::string cache = cache_folder(c.ref);
    try {
      gorvel::resolve_model_dir(cache);
      ADD_FAILURE() << "resolved";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_TRUE(contains(e.what(), c.message));
      EXPECT_TRUE(contains(e.what(), cache + "/"));
    }
  }

  // No refs/main at all; a refs/main that is a FIFO (never opened to block).
  const std::string no_ref = cache_folder(hash);
  ASSERT_EQ(unlink((no_ref + "/refs/main").c_str()), 0);
  const std::string fifo = cache_folder(hash);
  ASSERT_EQ(unlink((fifo + "/refs/main").c_str()), 0);
  ASSERT_EQ(mkfifo((fifo + "/refs/main").c_str(), 0644), 0);
  for (const auto& [cache, kind] :
       {std::pair<std::string, gorvel::errc>{no_ref, gorvel::errc::not_found},
        {fifo, gorvel::errc::format}}) {
    SCOPED_TRACE(cache);
    try {
      gorvel::resolve_model_dir(cache);
      ADD_FAILURE() << "resolved";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_EQ(e.path(), cache + "/refs/main");
    }
  }
}

}  // namespace
