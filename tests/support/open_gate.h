#pragma once

// Holds a worker of an extraction for as long as a test needs: every file opened (or
// created) directly in one directory waits inside open(2) until the gate is released.
// Built on fanotify's permission events, which the kernel grants to root alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Util::testing_support {

class OpenGate {
 public:
  explicit OpenGate(const std::string& dir) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                          O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        dir.c_str()) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      error_ = "fanotify_mark " + dir + ": " + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~OpenGate() {
    if (fd_ < 0) return;
    Release();
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    // Closing the group would let through whatever is still waiting, too.
    ::close(fd_);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Whether the gate holds anything: without root it cannot (error() says why).
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Waits until `count` opens have been held in all, or `timeout` has passed.
  bool WaitHeld(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= count; });
  }
  // The files whose opening was held, in the order they came.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Lets every held open go on, and every later one pass at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (int fd : held_) allow(fd);
    held_.clear();
  }

 private:
  void allow(int fd) {
    struct fanotify_response response {};
    response.fd = fd;
    response.response = FAN_ALLOW;
    (void)!::write(fd_, &response, sizeof response);
    ::close(fd);
  }

  void run() {
    alignas(struct fanotify_event_metadata) char buf[4096];
    while (true) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<struct fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        char path[4096];
        const std::string self = "/proc/self/fd/" + std::to_string(event->fd);
        const ssize_t len = ::readlink(self.c_str(), path, sizeof path - 1);
        std::lock_guard lock(mu_);
        seen_.emplace_back(path, len > 0 ? static_cast<size_t>(len) : 0);
        if (released_) {
          allow(event->fd);
        } else {
          held_.push_back(event->fd);
        }
        cv_.notify_all();
      }
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::string error_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  std::vector<std::string> seen_;
  bool released_ = false;
};

}  // namespace Util::testing_support
