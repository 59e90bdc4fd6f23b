#include "pkg/Util/zip/unzip.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "pkg/Util/zip/extract.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/progress.h"

namespace Util {

namespace zip {

std::string RelativePath(const std::string& name, const std::string& baseName) {
  const std::string prefix = baseName + "/";
  if (name.starts_with(prefix)) return name.substr(prefix.size());
  return name;
}

Error preCreateDirs(const std::vector<Entry>& files, const std::string& destination,
                    const std::string& baseName, const syncSet& dirSet) {
  std::vector<std::string> dirs;
  for (const Entry& f : files) {
    const std::string rel = RelativePath(f.name, baseName);
    if (rel.empty()) continue;
    const std::string target = JoinPath(destination, rel);
    if (!Within(target, destination)) {
      return Errorf("illegal file path in archive: {}", f.name);
    }
    const std::string parent = DirPath(target);
    if (!dirSet.contains(parent)) {
      dirs.push_back(parent);
      dirSet.add(parent);
    }
  }
  const uint32_t umask = CurrentUmask();
  for (const std::string& dir : dirs) {
    if (auto err = MkdirAll(dir, 0755, umask)) {
      return Wrapf("failed to create directory {}: {}", dir, err);
    }
  }
  return {};
}

Error extractFile(const ArchiveFile& archive, EntryReader& source, const Entry& f,
                  const std::string& targetPath, uint32_t umask) {
  if (auto err = source.Open(archive, f)) return Wrapf("open source failed: {}", err);
  OutputFile out;
  if (auto err = out.Create(targetPath, f.mode.perm, umask)) {
    return Wrapf("create destination failed: {}", err);
  }
  BufferPool::Buffer buf = bufPool.Get();
  Error err;
  while (true) {
    size_t got = 0;
    if ((err = source.Read(buf.get(), BufferPool::kSize, &got))) break;
    if (got == 0) break;
    if ((err = out.Write(buf.get(), got))) break;
  }
  bufPool.Put(std::move(buf));
  if (err) return Wrapf("copy failed: {}", err);
  // Writing clears set-user-ID and set-group-ID, so the mode is completed afterwards.
  if (auto modeErr = out.ApplyMode()) return Wrapf("create destination failed: {}", modeErr);
  if (auto timeErr = out.SetTimes(f.modified)) {
    return Wrapf("failed to set file times: {}", timeErr);
  }
  return {};
}

namespace {

struct Job {
  const Entry* entry;
  std::string target;
};

// Jobs handed from the dispatching thread to the workers, in archive order.
class JobQueue {
 public:
  void Push(Job job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Pop(Job* job) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return false;
    *job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

}  // namespace

}  // namespace zip

Error Unzip(const std::string& zipPath, const std::string& destRoot, const std::string& osname) {
  using namespace zip;
  (void)osname;

  // libzip reads and checks the central directory once; its handle is let go right after,
  // since every worker reads entry data from the one shared file at explicit offsets.
  std::vector<Entry> files;
  ArchiveFile archive;
  {
    if (auto err = archive.Open(zipPath)) return Wrapf("open zip failed: {}", err);
    std::unique_ptr<Handle> directory;
    if (auto err = Handle::Open(zipPath, &directory)) return Wrapf("open zip failed: {}", err);
    if (auto err = ReadEntries(archive, *directory, &files)) {
      return Wrapf("open zip failed: {}", err);
    }
  }

  const int totalFiles = static_cast<int>(
      std::count_if(files.begin(), files.end(), [](const Entry& f) { return !f.mode.isDir; }));
  if (totalFiles == 0) return Error::New("zip contains no files to extract");

  const std::string baseName = files.front().name.substr(0, files.front().name.find('/'));
  const std::string destination = destRoot.empty() ? "" : CleanPath(destRoot);
  const uint32_t umask = CurrentUmask();

  std::atomic<int32_t> doneFiles{0};
  const auto start = std::chrono::steady_clock::now();
  CancelSignal ctx;
  const int concurrency = std::min(2 * UsableProcessors(), 16);
  std::counting_semaphore<16> sem(concurrency);
  Ticker progressTicker(std::chrono::milliseconds(500));
  std::thread reporter([&] { reportProgress(ctx, progressTicker, doneFiles, totalFiles, start); });
  // Runs on every way out: the ticker stops, the signal ends the reporter, and only then
  // does the archive close (it is declared before this guard).
  struct Release {
    Ticker& ticker;
    CancelSignal& ctx;
    std::thread& reporter;
    ~Release() {
      ticker.Stop();
      ctx.Cancel();
      reporter.join();
    }
  } release{progressTicker, ctx, reporter};

  std::once_flag errOnce;
  Error firstErr;
  syncSet dirSet = newSyncSet();
  if (auto err = preCreateDirs(files, destination, baseName, dirSet)) return err;

  WaitGroup wg;
  JobQueue queue;
  auto record = [&](Error err) {
    std::call_once(errOnce, [&] {
      firstErr = std::move(err);
      ctx.Cancel();
    });
  };
  auto work = [&] {
    EntryReader source;
    Job job;
    while (queue.Pop(&job)) {
      // A job still queued when an entry failed is dropped; one already begun finishes.
      if (!ctx.Canceled()) {
        const Entry& f = *job.entry;
        if (f.mode.isDir) {
          if (auto err = MkdirAll(job.target, f.mode.perm, umask)) {
            record(Wrapf("failed to create directory {}: {}", job.target, err));
          }
        } else if (auto err = extractFile(archive, source, f, job.target, umask)) {
          record(Wrapf("failed to extract {}: {}", f.name, err));
        } else {
          doneFiles.fetch_add(1);
        }
      }
      sem.release();
      wg.Done();
    }
  };
  std::vector<std::thread> workers;
  const int workerCount = std::min(concurrency, totalFiles);
  workers.reserve(workerCount);
  for (int i = 0; i < workerCount; ++i) workers.emplace_back(work);

  // The first failure ends dispatching; the workers already busy finish their entries,
  // and the failure itself is what the caller gets back.
  for (const Entry& f : files) {
    sem.acquire();
    if (ctx.Canceled()) {
      sem.release();
      break;
    }
    std::string rel = RelativePath(f.name, baseName);
    if (rel.empty()) {
      sem.release();
      continue;
    }
    wg.Add(1);
    queue.Push(Job{&f, JoinPath(destination, rel)});
  }
  wg.Wait();
  queue.Close();
  for (auto& w : workers) w.join();
  return firstErr;
}

}  // namespace Util
