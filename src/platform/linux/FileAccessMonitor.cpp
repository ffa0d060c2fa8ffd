#include "platform/FileAccessMonitor.h"

#include <elf.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace platform {

namespace {

// Each queued notice becomes an open descriptor in this process while it is read; a small read
// buffer keeps that well below the usual limit of 1024 descriptors.
constexpr size_t kReadBufferBytes = 4096;
// FAN_REPORT_FD_ERROR (Linux 6.13), for headers that predate it.
#ifdef FAN_REPORT_FD_ERROR
constexpr unsigned int kReportFdError = FAN_REPORT_FD_ERROR;
#else
constexpr unsigned int kReportFdError = 0x00002000;
#endif

// An ELF file's program interpreter (PT_INTERP) as the file names it; empty without one.
template <typename Ehdr, typename Phdr>
std::string ElfInterpreter(int fd) {
  Ehdr header;
  if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.e_phentsize != sizeof(Phdr))
    return "";
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr program;
    const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof(Phdr));
    if (::pread(fd, &program, sizeof program, at) != static_cast<ssize_t>(sizeof program))
      return "";
    if (program.p_type != PT_INTERP) continue;
    if (program.p_filesz == 0 || program.p_filesz > PATH_MAX) return "";
    std::string name(static_cast<size_t>(program.p_filesz), '\0');
    if (::pread(fd, name.data(), name.size(), static_cast<off_t>(program.p_offset)) !=
        static_cast<ssize_t>(name.size()))
      return "";
    name.resize(::strnlen(name.c_str(), name.size()));
    return name;
  }
  return "";
}

// What the kernel opens after the file on `fd` to exec it: a script's "#!" interpreter or an
// ELF program's loader, with links resolved as the notices' paths are; empty for neither. Read
// with pread, which leaves the descriptor's offset alone.
std::string ExecInterpreter(int fd) {
  char head[256];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 4) return "";
  std::string named;
  if (head[0] == '#' && head[1] == '!') {
    ssize_t begin = 2;
    while (begin < n && (head[begin] == ' ' || head[begin] == '\t')) ++begin;
    ssize_t end = begin;
    while (end < n && std::strchr(" \t\n", head[end]) == nullptr && head[end] != '\0') ++end;
    named.assign(head + begin, head + end);
  } else if (std::memcmp(head, ELFMAG, SELFMAG) == 0) {
    named = head[EI_CLASS] == ELFCLASS64 ? ElfInterpreter<Elf64_Ehdr, Elf64_Phdr>(fd)
                                         : ElfInterpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
  }
  if (named.empty()) return "";
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(named.c_str(), nullptr), std::free);
  return real ? std::string(real.get()) : std::string();
}

std::string PathOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0) return std::string();
  // A file with no name left (unlinked, or made with O_TMPFILE) keeps the kernel's " (deleted)"
  // after its path, as the eBPF source marks one.
  std::string path(buf, static_cast<size_t>(n));
  return path;
}

}  // namespace

bool FileAccessMonitor::IsLocalFilesystem(const std::string& type) {
  static const std::set<std::string> kLocal = {
      "ext2",    "ext3",     "ext4",  "xfs",   "btrfs",    "f2fs",     "tmpfs",   "ramfs",   "vfat",
      "msdos",   "exfat",    "ntfs",  "ntfs3", "jfs",      "reiserfs", "hfs",     "hfsplus", "udf",
      "iso9660", "squashfs", "erofs", "zfs",   "bcachefs", "nilfs2",   "overlay", "fuseblk"};
  return kLocal.count(type) != 0;
}

int FileAccessMonitor::Open(bool unlimited_queue) {
  unsigned int flags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
  if (unlimited_queue) flags |= FAN_UNLIMITED_QUEUE;
  // A notice whose file cannot be opened then comes with the error in place of a descriptor, so
  // that each such loss is told with its process; older kernels refuse the flag.
  UniqueFd group(::fanotify_init(flags | kReportFdError, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!group.valid() && errno == EINVAL)
    group.Reset(::fanotify_init(flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!group.valid()) return errno;
  group_ = std::move(group);
  return 0;
}

int FileAccessMonitor::MarkLocalFilesystems() {
  refused_marks_.clear();
  std::set<dev_t> marked;
  int count = 0;
  auto mark = [&](const char* dir, const char* type) {
    struct stat st;
    if (::stat(dir, &st) != 0) return;
    // A filesystem mark covers every mount of the same filesystem.
    if (!marked.insert(st.st_dev).second) return;
    // Opens for execution tell the image of a process that ends before /proc shows it; kernels
    // before 5.0 do not know them.
    int rc = ::fanotify_mark(group_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                             FAN_ACCESS | FAN_MODIFY | FAN_OPEN_EXEC, AT_FDCWD, dir);
    if (rc != 0 && errno == EINVAL)
      rc = ::fanotify_mark(group_.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                           FAN_ACCESS | FAN_MODIFY, AT_FDCWD, dir);
    if (rc != 0) {
      refused_marks_.push_back({dir, type, errno});
      return;
    }
    ++count;
  };
  std::unique_ptr<FILE, int (*)(FILE*)> mounts(::setmntent("/proc/self/mounts", "r"), ::endmntent);
  if (mounts) {
    struct mntent entry;
    char buf[8192];
    while (::getmntent_r(mounts.get(), &entry, buf, sizeof buf)) {
      if (IsLocalFilesystem(entry.mnt_type)) mark(entry.mnt_dir, entry.mnt_type);
    }
  }
  // In a chroot the filesystem holding the root folder is mounted outside it, so the mount table
  // does not list it; the root itself is always reachable.
  mark("/", "root");
  return count;
}

FileAccessMonitor::Status FileAccessMonitor::Read(std::vector<FileAccessNotice>& out,
                                                  size_t max_notices, int* error) {
  alignas(struct fanotify_event_metadata) char buf[kReadBufferBytes];
  const int32_t self = static_cast<int32_t>(::getpid());
  size_t appended = 0;
  bool overflow = false;
  while (appended < max_notices) {
    ssize_t len = ::read(group_.get(), buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EBADF || errno == EFAULT || errno == EINVAL) {
        if (error) *error = errno;
        return Status::kFailed;
      }
      // The kernel could not open the file of the first notice queued; that notice is gone,
      // the others wait.
      FileAccessNotice lost{0, false, false, false, true, std::string(), std::string()};
      out.push_back(std::move(lost));
      ++appended;
      continue;
    }
    // FAN_EVENT_NEXT counts `left` down; `len` keeps what the read returned.
    ssize_t left = len;
    auto* meta = reinterpret_cast<struct fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(meta, left); meta = FAN_EVENT_NEXT(meta, left)) {
      UniqueFd fd(meta->fd);  // every notice's descriptor is ours to close
      if (meta->vers != FANOTIFY_METADATA_VERSION) continue;
      if (meta->mask & FAN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      if (meta->pid == self) continue;
      if (!fd.valid()) {
        // Every notice of this group names a file: no descriptor means it could not be opened.
        FileAccessNotice lost{meta->pid,
                              (meta->mask & FAN_ACCESS) != 0,
                              (meta->mask & FAN_MODIFY) != 0,
                              false,
                              true,
                              std::string(),
                              std::string()};
        if (lost.read || lost.write) {
          out.push_back(std::move(lost));
          ++appended;
        }
        continue;
      }
      FileAccessNotice notice{meta->pid,
                              (meta->mask & FAN_ACCESS) != 0,
                              (meta->mask & FAN_MODIFY) != 0,
                              (meta->mask & FAN_OPEN_EXEC) != 0,
                              false,
                              PathOfDescriptor(fd.get()),
                              std::string()};
      if (!notice.read && !notice.write && !notice.exec) continue;
      if (notice.exec) notice.interpreter = ExecInterpreter(fd.get());
      out.push_back(std::move(notice));
      ++appended;
    }
    if (overflow) return Status::kOverflow;
    // Notices carry no extra records, so a read that left room for one more found the queue empty.
    if (sizeof buf - static_cast<size_t>(len) >= FAN_EVENT_METADATA_LEN) return Status::kDrained;
  }
  if (overflow) return Status::kOverflow;
  return appended < max_notices ? Status::kDrained : Status::kMore;
}

}  // namespace platform
