#include "runner/output_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/fs.h"
#include "testutil/temp_dir.h"

namespace lurvik::runner {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

unsigned CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(TailBufferTest, KeepsTheLastBytes) {
  struct Case {
    const char* name;
    size_t max;
    std::vector<std::string> writes;
    std::string want;
  };
  const std::string full(8192, 'a');
  const Case cases[] = {
      {"exactly max in pieces", 8192, {std::string(4096, 'a'), std::string(4096, 'a')}, full},
      {"one byte over drops the first", 8192, {"X", full}, full},
      {"one byte over at the end", 8192, {full, "Z"}, std::string(8191, 'a') + "Z"},
      {"single write larger than max", 4, {"abcdefgh"}, "efgh"},
      {"small writes accumulate", 4, {"ab", "cd", "e"}, "bcde"},
      {"empty write", 4, {"ab", ""}, "ab"},
      {"zero max keeps nothing", 0, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    tailBuffer tail(c.max);
    for (const auto& w : c.writes) EXPECT_EQ(tail.Write(w), w.size()) << c.name;
    EXPECT_EQ(tail.String(), c.want) << c.name;
  }
}

TEST(OutputCaptureTest, KeepsOrDeletesTheFileOnClose) {
  TempDir dir;
  const std::string outDir = dir.Join("a/b/run-outputs");
  for (bool keep : {true, false}) {
    auto capture = newOutputCapture(outDir, "run_1");
    ASSERT_TRUE(capture) << capture.error().Message();
    const std::string path = outDir + "/run_1.log";
    EXPECT_EQ(capture->path(), path);
    ASSERT_EQ(capture->Write("hello "), 6u);
    ASSERT_EQ(capture->Write("world"), 5u);
    EXPECT_EQ(capture->tail().String(), "hello world");

    auto closed = capture->CloseAndMaybeKeep(keep);
    EXPECT_FALSE(closed.err);
    EXPECT_EQ(closed.path, keep ? path : "");
    EXPECT_EQ(Exists(path), keep);
    if (keep) {
      EXPECT_EQ(ReadFile(path), "hello world");
    }

    auto late = capture->Write("more");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Message(), "output_capture_closed");
    // A second close touches nothing; it only reports the path when asked to keep.
    EXPECT_EQ(capture->CloseAndMaybeKeep(true).path, path);
    EXPECT_EQ(capture->CloseAndMaybeKeep(false).path, "");
    EXPECT_EQ(Exists(path), keep);
  }
  EXPECT_EQ(Mode(dir.Join("a")), 0755u & ~CurrentUmask());
}

TEST(OutputCaptureTest, DestructionWithoutCloseDeletesTheFile) {
  TempDir dir;
  {
    auto capture = newOutputCapture(dir.path(), "run_2");
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->Write("x"));
  }
  EXPECT_FALSE(Exists(dir.Join("run_2.log")));
}

TEST(OutputCaptureTest, ReopeningTruncates) {
  TempDir dir;
  testutil::WriteFile(dir.Join("run_3.log"), "old content");
  auto capture = newOutputCapture(dir.path(), "run_3");
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->Write("new"));
  capture->CloseAndMaybeKeep(true);
  EXPECT_EQ(ReadFile(dir.Join("run_3.log")), "new");
}

TEST(OutputCaptureTest, CreationFailures) {
  TempDir dir;
  auto blank = newOutputCapture("  \t", "run_1");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "output_dir_required");

  testutil::WriteFile(dir.Join("file"), "x");
  auto underFile = newOutputCapture(dir.Join("file/sub"), "run_1");
  ASSERT_FALSE(underFile);
  EXPECT_NE(underFile.error().Message().find(dir.Join("file")), std::string::npos)
      << underFile.error().Message();
}

TEST(OutputCaptureTest, TailIsUpdatedWhenTheFileWriteFails) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  TempDir dir;
  ASSERT_EQ(::symlink("/dev/full", dir.Join("run_full.log").c_str()), 0);
  auto capture = newOutputCapture(dir.path(), "run_full");
  ASSERT_TRUE(capture) << capture.error().Message();
  auto written = capture->Write("abc");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(),
            "write " + dir.Join("run_full.log") + ": no space left on device");
  EXPECT_EQ(capture->tail().String(), "abc");
}

TEST(WriteFailureOutputFileTest, WritesWholeFilesOnlyWhenThereIsSomethingToWrite) {
  TempDir dir;
  const std::string outDir = dir.Join("outs");

  auto empty = writeFailureOutputFile(outDir, "run_1", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(Exists(outDir));

  auto blankDir = writeFailureOutputFile(" ", "run_1", "text");
  ASSERT_TRUE(blankDir);
  EXPECT_EQ(*blankDir, "");

  ASSERT_TRUE(core::MakeDirs(outDir, 0755));
  testutil::WriteFile(outDir + "/run_1.log", "a much longer old content");
  auto written = writeFailureOutputFile(outDir, "run_1", "500 Internal Server Error\nboom");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, outDir + "/run_1.log");
  EXPECT_EQ(ReadFile(*written), "500 Internal Server Error\nboom");

  auto fresh = writeFailureOutputFile(outDir, "run_2", "x");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Mode(*fresh) & ~0644u, 0u);

  testutil::WriteFile(dir.Join("file"), "x");
  EXPECT_FALSE(writeFailureOutputFile(dir.Join("file/sub"), "run_1", "x"));
}

}  // namespace
}  // namespace lurvik::runner
