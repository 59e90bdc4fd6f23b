#include "pkg/Util/zip/unzip.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/Util/base/path.h"
#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/utf8_path.h"
#include "pkg/Util/zip/extract.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/free_space.h"
#include "pkg/Util/zip/progress.h"
#include "pkg/Util/zip/write_behind.h"

namespace Util {

namespace zip {

std::string RelativePath(const std::string& name, const std::string& baseName) {
  const std::string prefix = baseName + "/";
  if (name.starts_with(prefix)) return name.substr(prefix.size());
  return name;
}

namespace {

// Every entry's target, refused before anything is made when one would leave
// `destination` or when two entries, at least one of them a file, share it; the parent
// directories to make go to `dirs`, once each and in first-seen order.
Error collectTargets(const std::vector<Entry>& files, const std::string& destination,
                     const std::string& baseName, const syncSet& dirSet,
                     std::vector<std::string>* dirs) {
  // Whether a directory entry was the only one to name each target so far. Workers write
  // entries side by side, so two files with one target would be written at once into one
  // file, leaving a mix of both that each worker reports as whole.
  std::unordered_map<std::string, bool> targets;
  targets.reserve(files.size());
  for (const Entry& f : files) {
    const std::string rel = RelativePath(f.name, baseName);
    if (rel.empty()) continue;
    const std::string target = path::Join(destination, rel);
    if (!Within(target, destination)) {
      return Errorf("illegal file path in archive: {}", f.name);
    }
    const auto [seen, isNew] = targets.try_emplace(PathKey(target), f.mode.isDir);
    if (!isNew && !(seen->second && f.mode.isDir)) {
      return Errorf("duplicate file path in archive: {}", f.name);
    }
    // A target that is the destination itself has its parent outside, which exists.
    const std::string parent = path::Dir(target);
    if (Within(parent, destination) && !dirSet.contains(parent)) {
      dirs->push_back(parent);
      dirSet.add(parent);
    }
  }
  return {};
}

// What a first run or anyone else left in the opened destination, looked at before
// anything is made there: something the installer may not use refuses the run with
// nothing of the archive written.
Error checkWhatLiesThere(const DestinationTree& tree, const std::vector<Entry>& files,
                         const std::string& destination, const std::string& baseName,
                         const std::vector<std::string>& dirs) {
  Preflight preflight(tree);
  for (const std::string& dir : dirs) {
    if (auto err = preflight.Check(dir, true)) {
      return Wrapf("failed to create directory {}: {}", dir, err);
    }
  }
  for (const Entry& f : files) {
    const std::string rel = RelativePath(f.name, baseName);
    if (rel.empty()) continue;
    const std::string target = path::Join(destination, rel);
    if (auto err = preflight.Check(target, f.mode.isDir)) {
      if (f.mode.isDir) return Wrapf("failed to create directory {}: {}", target, err);
      return Wrapf("failed to extract {}: {}", f.name, Wrapf("create destination failed: {}", err));
    }
  }
  return {};
}

}  // namespace

Error preCreateDirs(const std::vector<Entry>& files, const std::string& destination,
                    const std::string& baseName, const syncSet& dirSet, DestinationTree& tree) {
  std::vector<std::string> dirs;
  if (auto err = collectTargets(files, destination, baseName, dirSet, &dirs)) return err;
  const uint32_t umask = CurrentUmask();
  if (auto err = tree.Open(destination, umask)) {
    return Wrapf("failed to create directory {}: {}", destination.empty() ? "." : destination, err);
  }
  // The workers look again as they go, since the tree may change.
  if (auto err = checkWhatLiesThere(tree, files, destination, baseName, dirs)) return err;
  for (const std::string& dir : dirs) {
    if (auto err = tree.MkdirAll(dir, 0755, umask)) {
      return Wrapf("failed to create directory {}: {}", dir, err);
    }
  }
  return {};
}

Error CheckDestination(const std::vector<Entry>& files, const std::string& destRoot) {
  if (files.empty()) return {};
  const std::string baseName = files.front().name.substr(0, files.front().name.find('/'));
  const std::string destination = destRoot.empty() ? "" : path::Clean(destRoot);
  syncSet dirSet = newSyncSet();
  std::vector<std::string> dirs;
  if (auto err = collectTargets(files, destination, baseName, dirSet, &dirs)) return err;
  std::error_code ec;
  if (!std::filesystem::exists(FsPath(destination.empty() ? "." : destination), ec)) return {};
  // Opening a destination that stands makes nothing.
  DestinationTree tree;
  if (auto err = tree.Open(destination, CurrentUmask())) {
    return Wrapf("failed to create directory {}: {}", destination.empty() ? "." : destination, err);
  }
  return checkWhatLiesThere(tree, files, destination, baseName, dirs);
}

namespace {

// Entries from this size on may be started ahead of archive order; below it an entry
// takes a few milliseconds, and its place in the order hardly moves the finish.
constexpr uint64_t kEarlyMinSize = 1 << 20;

}  // namespace

std::vector<size_t> ExtractionOrder(const std::vector<Entry>& files) {
  uint64_t total = 0;
  std::vector<size_t> large;
  for (size_t i = 0; i < files.size(); ++i) {
    total += files[i].size;
    if (files[i].size >= kEarlyMinSize) large.push_back(i);
  }
  std::stable_sort(large.begin(), large.end(),
                   [&](size_t a, size_t b) { return files[a].size > files[b].size; });
  std::vector<bool> early(files.size());
  std::vector<size_t> order;
  order.reserve(files.size());
  uint64_t sum = 0;
  for (size_t i : large) {
    if (sum >= total / 2) break;
    sum += files[i].size;
    early[i] = true;
    order.push_back(i);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!early[i]) order.push_back(i);
  }
  return order;
}

namespace {

// Entries from this size on are written by a helper thread while they are inflated.
constexpr uint64_t kWriteBehindSize = 8 << 20;

Error copy(EntryReader& source, OutputFile& out) {
  BufferPool::Buffer buf = bufPool.Get();
  Error err;
  while (true) {
    size_t got = 0;
    if ((err = source.Read(buf.get(), bufPool.size(), &got))) break;
    if (got == 0) break;
    if ((err = out.Write(buf.get(), got))) break;
  }
  bufPool.Put(std::move(buf));
  return err;
}

Error copyWriteBehind(EntryReader& source, OutputFile& out) {
  WriteBehind writer(out);
  if (writer.Start()) return copy(source, out);
  while (true) {
    BufferPool::Buffer buf = writer.Take();
    // Whole buffers: fewer hand-overs between the two threads.
    const size_t size = writeBehindPool.size();
    size_t filled = 0;
    Error err;
    while (filled < size) {
      size_t got = 0;
      if ((err = source.Read(buf.get() + filled, size - filled, &got))) break;
      if (got == 0) break;
      filled += got;
    }
    const bool more = !err && filled == size;
    if (!writer.Submit(std::move(buf), filled) || !more) {
      Error writeErr = writer.Finish();
      return err ? err : writeErr;
    }
  }
}

}  // namespace

Error extractFile(const ArchiveFile& archive, EntryReader& source, const Entry& f,
                  const DestinationTree& tree, const std::string& targetPath, uint32_t umask) {
  if (auto err = source.Open(archive, f)) return Wrapf("open source failed: {}", err);
  OutputFile out;
  if (auto err = out.Create(tree, targetPath, f.mode.perm, umask)) {
    return Wrapf("create destination failed: {}", err);
  }
  if (auto err = f.size >= kWriteBehindSize ? copyWriteBehind(source, out) : copy(source, out)) {
    // What was written still goes to its place, without the entry's time, which only a
    // whole file gets: a failed run leaves the file it failed on as far as it got. The
    // copy's failure is the one to report.
    (void)out.Commit();
    return Wrapf("copy failed: {}", err);
  }
  // The mode is completed once the data is written (a file under a temporary name has had
  // its owner's bits alone so far); set-user-ID and set-group-ID are never among it.
  if (auto modeErr = out.ApplyMode()) return Wrapf("create destination failed: {}", modeErr);
  if (auto timeErr = out.SetTimes(f.modified)) {
    return Wrapf("failed to set file times: {}", timeErr);
  }
  if (auto err = out.Commit()) return Wrapf("create destination failed: {}", err);
  return {};
}

namespace {

// Starts a thread without letting the library's exception escape.
template <typename F>
Error startThread(std::thread* t, F&& f) {
  try {
    *t = std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return Errorf("failed to start a thread: {}", e.what());
  }
  return {};
}

int countFiles(const std::vector<Entry>& files) {
  return static_cast<int>(
      std::count_if(files.begin(), files.end(), [](const Entry& f) { return !f.mode.isDir; }));
}

// The thread that prints the progress lines. Stopped on every way out: the ticker stops,
// the signal ends the reporter, and only then does the archive, declared earlier, close.
class ProgressReporter {
 public:
  ProgressReporter(CancelSignal& ctx, const std::atomic<int32_t>& done, int total)
      : ctx_(ctx), done_(done), total_(total) {}
  ~ProgressReporter() {
    ticker_.Stop();
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  Error Start() {
    return startThread(&thread_, [this] { reportProgress(ctx_, ticker_, done_, total_, start_); });
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  CancelSignal& ctx_;
  const std::atomic<int32_t>& done_;
  const int total_;
  Ticker ticker_{std::chrono::milliseconds(500)};
  std::thread thread_;
};

// What the workers of one extraction share. Each worker takes the next entry of `order`
// until none is left or the first failure, which cancels the rest; entries already begun
// are finished, and the first failure is what the caller gets back.
struct Extraction {
  const ArchiveFile& archive;
  const std::vector<Entry>& files;
  const std::string& baseName;
  const std::string& destination;
  const DestinationTree& tree;
  const uint32_t umask;
  CancelSignal& ctx;
  std::atomic<int32_t>& doneFiles;
  const std::vector<size_t> order = ExtractionOrder(files);
  std::atomic<size_t> next{0};
  std::once_flag errOnce;
  Error firstErr;

  void record(Error err) {
    std::call_once(errOnce, [&] {
      firstErr = std::move(err);
      ctx.Cancel();
    });
  }

  Error extractEntry(EntryReader& source, const Entry& f, const std::string& target) {
    if (f.mode.isDir) {
      if (auto err = tree.MkdirAll(target, f.mode.perm, umask)) {
        return Wrapf("failed to create directory {}: {}", target, err);
      }
      return {};
    }
    if (auto err = extractFile(archive, source, f, tree, target, umask)) {
      return Wrapf("failed to extract {}: {}", f.name, err);
    }
    doneFiles.fetch_add(1);
    return {};
  }

  void work() {
    EntryReader source;
    while (!ctx.Canceled()) {
      const size_t index = next.fetch_add(1);
      if (index >= files.size()) return;
      const Entry& f = files[order[index]];
      const std::string rel = RelativePath(f.name, baseName);
      if (rel.empty()) continue;
      if (auto err = extractEntry(source, f, path::Join(destination, rel))) record(std::move(err));
    }
  }
};

// A pool of `count` workers, each taking entries itself: handing every entry from a
// dispatching thread to a sleeping worker instead cost two thread wake-ups per entry, which
// on archives of many small files was more than the files themselves. A worker has one
// entry at work at a time, so at most `count` entries are at work. Joining the pool is the
// wait for every started entry: no worker outlives the call.
void runWorkers(Extraction& job, int count) {
  std::vector<std::thread> workers(static_cast<size_t>(count));
  for (auto& w : workers) {
    if (auto err = startThread(&w, [&job] { job.work(); })) {
      job.record(err);
      break;
    }
  }
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

// One line for the whole extraction, never one per entry: what was written, how fast, and
// the largest entry, the one most likely to meet a full disk.
void logSummary(const std::vector<Entry>& files, int doneFiles,
                std::chrono::steady_clock::duration took, int workers, const Error& err) {
  uint64_t bytes = 0;
  const Entry* largest = nullptr;
  for (const Entry& f : files) {
    if (f.mode.isDir) continue;
    bytes += f.size;
    if (largest == nullptr || f.size > largest->size) largest = &f;
  }
  runlog::Line(fmt::format(
      "extraction: {} entries, {} of {} files written, {} bytes in all, {} with {} workers; "
      "largest entry {} ({} bytes){}{}",
      files.size(), doneFiles, countFiles(files), bytes, runlog::Seconds(took), workers,
      largest ? largest->name : "-", largest ? largest->size : 0, err ? "; failed: " : "",
      err.message()));
}

}  // namespace

}  // namespace zip

Result<std::vector<zip::Entry>> ListArchive(const zip::ArchiveFile& archive) {
  auto entries = zip::ReadEntries(archive);
  if (!entries) return Wrapf("open zip failed: {}", entries.err());
  return entries;
}

Error OpenArchive(const std::string& zipPath, zip::ArchiveFile* archive) {
  if (auto err = archive->Open(zipPath)) return Wrapf("open zip failed: {}", err);
  return {};
}

Error Unzip(const zip::ArchiveFile& archive, const std::string& destRoot,
            const std::string& osname) {
  const auto files = ListArchive(archive);
  if (!files) return files.err();
  return Unzip(archive, *files, destRoot, osname);
}

Error Unzip(const zip::ArchiveFile& archive, const std::vector<zip::Entry>& files,
            const std::string& destRoot, const std::string& osname) {
  using namespace zip;
  (void)osname;
  const int totalFiles = countFiles(files);
  if (totalFiles == 0) return Error::New("zip contains no files to extract");

  const std::string baseName = files.front().name.substr(0, files.front().name.find('/'));
  const std::string destination = destRoot.empty() ? "" : path::Clean(destRoot);
  if (auto err = CheckFreeSpace(files, destination)) return err;
  const uint32_t umask = CurrentUmask();
  std::atomic<int32_t> doneFiles{0};
  CancelSignal ctx;
  ProgressReporter reporter(ctx, doneFiles, totalFiles);
  if (auto err = reporter.Start()) return err;

  syncSet dirSet = newSyncSet();
  DestinationTree tree;
  if (auto err = preCreateDirs(files, destination, baseName, dirSet, tree)) return err;
  Extraction job{.archive = archive,
                 .files = files,
                 .baseName = baseName,
                 .destination = destination,
                 .tree = tree,
                 .umask = umask,
                 .ctx = ctx,
                 .doneFiles = doneFiles};
  const int concurrency = ExtractionWorkers();
  const auto started = std::chrono::steady_clock::now();
  runWorkers(job, std::min(concurrency, totalFiles));
  logSummary(files, doneFiles.load(), std::chrono::steady_clock::now() - started,
             std::min(concurrency, totalFiles), job.firstErr);
  return std::move(job.firstErr);
}

}  // namespace Util
