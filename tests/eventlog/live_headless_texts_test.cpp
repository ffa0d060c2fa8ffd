// The texts of records on both live sources, end to end through the headless tracker: command
// lines over 4 KiB whole and longer ones cut with the mark, a path longer than its field cut in the
// middle with its file name kept, a file name that is not UTF-8 escaped, the paths of a process
// in a chroot as the tracker sees them, files without a name marked deleted; and on eBPF files
// mapped into memory and an O_TMPFILE file named by its link. Needs root, as the tracker does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/JsonEscape.h"
#include "eventlog/HeadlessRun.h"
#include "platform/Platform.h"
#include "support/LiveSourceProbe.h"
#include "support/SpawnProcess.h"

using namespace headless;

namespace {

const std::string kMark = kCutMark;
const std::string kFffd = "\xEF\xBF\xBD";

std::string ListeningLine(const std::string& source) {
  return source == "ebpf" ? "BpfEventSource::Open() listening"
                          : "LiveEventSource::Open() listening";
}

void CopyProgram(const std::string& from, const std::string& to) {
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

bool HasWrite(const std::vector<nlohmann::json>& records, const std::string& path) {
  return FindRecord(records, [&](const nlohmann::json& r) {
           return Field(r, "mode") == "FA" && Field(r, "type") == "WRITE" &&
                  Field(r, "filepath") == path;
         }) != nullptr;
}

}  // namespace

class LiveHeadlessTexts : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Sources, LiveHeadlessTexts, ::testing::Values("ebpf", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST_P(LiveHeadlessTexts, LongCommandLinesPathsNamesChrootAndUnnamedFiles) {
#ifndef QM_EXECUTABLE
  GTEST_SKIP() << "the quillmark executable is not built in this tree";
#else
  if (!platform::IsUserAnAdmin()) {
    FAIL() << "the live tracker needs CAP_SYS_ADMIN and CAP_NET_ADMIN: run the tests as root";
  }
  if (const std::string lacks = LiveSourceKernelLacks(); !lacks.empty()) GTEST_SKIP() << lacks;
  TrackerRun run;
  const std::string prefix = "qm_txt_" + std::to_string(::getpid());
  const std::string shell = run.home() + "/" + prefix + "_sh";
  const std::string workload = run.home() + "/" + prefix + "_wl";
  ASSERT_NO_FATAL_FAILURE(CopyProgram("/bin/sh", shell));
  ASSERT_NO_FATAL_FAILURE(CopyProgram(QM_LIVE_WORKLOAD, workload));
  const std::string dir = run.home() + "/work";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::ofstream(dir + "/inside.txt") << "some data\n";
  std::ofstream(dir + "/mapped-read.txt") << "some data\n";
  // A folder path of about 1,300 bytes, past the record's path field of 1,023.
  std::string deep = dir;
  for (int i = 0; i < 40; ++i) deep += "/folder-" + std::to_string(i) + "-" + std::string(20, 'x');
  const std::string deep_file = deep + "/the end.txt";
  const std::string latin1 = dir + "/caf\xE9.txt";
  const std::string jail = dir + "/jail";
  ASSERT_EQ(::mkdir(jail.c_str(), 0755), 0);

  ASSERT_TRUE(run.Start({QM_EXECUTABLE, "--headless", "--process", "^" + prefix, "--print-records",
                         "--source", GetParam()},
                        ListeningLine(GetParam())));
  const std::string script =
      "mkdir -p \"$2\" && echo x > \"$2/the end.txt\" && echo x > \"$3\" && "
      "\"$4\" unnamed \"$1\" && \"$4\" mmap \"$1\" && "
      "/usr/bin/unshare -m /bin/sh -c 'mount --make-rprivate / && mount --rbind / \"$0\" && "
      "exec chroot \"$0\" /bin/cat \"$1\"' \"$5\" \"$1/inside.txt\" > /dev/null 2>&1; "
      "echo chroot $? > \"$1/chroot-status\"";
  // The two shells with long arguments wait for their standard input to end, so that the
  // fanotify source reads their command lines while they run.
  const std::string whole_arg(6000, 'w'), long_arg(12000, 'l');
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t whole =
      SpawnProcess({shell, "-c", "read x || true", "sh", whole_arg}, -1, -1, nullptr, in[0]);
  const pid_t cut =
      SpawnProcess({shell, "-c", "read x || true", "sh", long_arg}, -1, -1, nullptr, in[0]);
  ::close(in[0]);
  const pid_t files = SpawnProcess({shell, "-c", script, "sh", dir, deep, latin1, workload, jail});
  EXPECT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    return Has(records, "P", "EXEC", whole) && Has(records, "P", "EXEC", cut);
  })) << run.Log();
  ::close(in[1]);
  ASSERT_EQ(WaitExit(whole), 0);
  ASSERT_EQ(WaitExit(cut), 0);
  ASSERT_EQ(WaitExit(files), 0);
  const bool chroot = ReadAll(dir + "/chroot-status") == "chroot 0\n";
  const std::string chroot_path = jail + dir + "/inside.txt";
  const std::string gone = dir + "/gone.txt (deleted)";
  ASSERT_TRUE(run.reader().WaitFor([&](const std::vector<nlohmann::json>& records) {
    return Has(records, "P", "EXIT", files) && Has(records, "P", "EXIT", whole) &&
           Has(records, "P", "EXIT", cut) && HasWrite(records, gone);
  })) << run.Log();
  std::vector<nlohmann::json> records;
  const int code = run.Stop(&records);
  // A machine under load may fill the kernel's buffers: such a run says so (status 4) and is
  // accepted when the records checked below are there all the same.
  EXPECT_TRUE(code == 0 || code == 4) << run.Log();

  // Command lines: one over 4 KiB whole, one over 8,191 bytes cut to them with the mark.
  for (const auto& r : records) {
    if (Field(r, "mode") != "P" || Field(r, "type") != "EXEC") continue;
    const std::string line = Field(r, "cmdline");
    if (Field(r, "pid") == std::to_string(whole)) {
      EXPECT_EQ(line, shell + " -c \"read x || true\" sh " + whole_arg);
    } else if (Field(r, "pid") == std::to_string(cut)) {
      EXPECT_EQ(line.size(), 8191u);
      EXPECT_EQ(line.substr(line.size() - kMark.size()), kMark);
      const std::string start = shell + " -c \"read x || true\" sh lll";
      EXPECT_EQ(line.compare(0, start.size(), start), 0) << line.substr(0, 200);
    }
  }
  // The deep path: its start and its file name, the mark in the middle, within the field.
  const nlohmann::json* deep_write = FindRecord(records, [&](const nlohmann::json& r) {
    const std::string p = Field(r, "filepath");
    return Field(r, "mode") == "FA" && p.find(kMark) != std::string::npos && p.size() > 12 &&
           p.compare(p.size() - 12, 12, "/the end.txt") == 0;
  });
  ASSERT_NE(deep_write, nullptr) << run.Log();
  const std::string shown = Field(*deep_write, "filepath");
  EXPECT_LE(JsonEscape(shown).size(), 1023u);
  const size_t mark = shown.find(kMark);
  EXPECT_EQ(deep_file.compare(0, mark, shown, 0, mark), 0) << shown;
  const std::string tail = shown.substr(mark + kMark.size());
  EXPECT_EQ(deep_file.compare(deep_file.size() - tail.size(), tail.size(), tail), 0) << shown;
  // A name that is not UTF-8: the escape, not U+FFFD alone.
  EXPECT_TRUE(HasWrite(records, dir + "/caf" + kFffd + "E9.txt")) << run.Log();
  // Files without a name, marked as the kernel marks them.
  EXPECT_TRUE(HasWrite(records, gone));
  EXPECT_TRUE(FindRecord(records, [&](const nlohmann::json& r) {
    const std::string p = Field(r, "filepath");
    return Field(r, "mode") == "FA" && p.compare(0, dir.size() + 2, dir + "/#") == 0 &&
           p.size() > 10 && p.compare(p.size() - 10, 10, " (deleted)") == 0;
  })) << "the O_TMPFILE file's write";
  // The chroot: the file under the chroot's folder, as the tracker sees it.
  const bool chroot_read = FindRecord(records, [&](const nlohmann::json& r) {
                             return Field(r, "mode") == "FA" && Field(r, "type") == "READ" &&
                                    Field(r, "filepath") == chroot_path;
                           }) != nullptr;
  if (chroot && GetParam() == "ebpf") {
    EXPECT_TRUE(chroot_read) << run.Log();
  } else if (chroot) {
    // fanotify may miss the read of a process this short-lived (its notice comes after /proc
    // has lost it); when it has it, the path is the same.
    if (!chroot_read) std::printf("fanotify: the chroot's short read was not seen this time\n");
  } else {
    std::printf("no chroot with a bind mount here: that part is not checked\n");
  }
  if (GetParam() == "ebpf") {
    // Mappings, and the linked name of the O_TMPFILE file (where vfs_link can be hooked).
    EXPECT_TRUE(HasWrite(records, dir + "/mapped-write.txt"));
    EXPECT_TRUE(FindRecord(records, [&](const nlohmann::json& r) {
      return Field(r, "mode") == "FA" && Field(r, "type") == "READ" &&
             Field(r, "filepath") == dir + "/mapped-read.txt";
    }));
    if (run.Log().find("system-call tracepoints") == std::string::npos) {
      EXPECT_TRUE(HasWrite(records, dir + "/linked.txt"));
    }
  }
#endif
}
