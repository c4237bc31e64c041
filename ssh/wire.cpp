/*
 * Carries bytes in memory from asynchronous writers to a transport that collects them with take().
 * Both sides share input_ under mutex_, and completions are posted to the writer's executor rather
 * than run inside push(). wakePending_ folds several pushes into one wake until the next take().
 */
#include "ssh/wire.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace ssh {

namespace asio = boost::asio;

void Wire::push(std::vector<asio::const_buffer> pieces, const executor_type& executor, Completion done) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    lock.unlock();
    asio::post(executor, [done = std::move(done)] { done(asio::error::broken_pipe, 0); });
    return;
  }
  // The limit is tested before appending, so a write is never split: with one byte of room left, a
  // 10-byte write is still queued whole and ends 9 bytes over.
  if (input_.size() >= kInputLimit) {
    // The transport is behind: this write waits until it has taken what is queued.
    blocked_ = [this, pieces = std::move(pieces), executor, done = std::move(done)]() mutable {
      asio::post(executor, [this, pieces = std::move(pieces), executor, done = std::move(done)]() mutable {
        push(std::move(pieces), executor, std::move(done));
      });
    };
    return;
  }
  const std::size_t total = asio::buffer_size(pieces);
  const std::size_t at = input_.size();
  input_.resize(at + total);
  asio::buffer_copy(asio::buffer(input_.data() + at, total), pieces);
  if (!wakePending_ && wake_) {
    wakePending_ = true;
    wake_();
  }
  lock.unlock();
  asio::post(executor, [done = std::move(done), total] { done({}, total); });
}

bool Wire::take(std::vector<char>& into) {
  std::function<void()> blocked;
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock that drains input_, so bytes pushed after this take() trigger a
    // fresh wake.
    wakePending_ = false;
    if (into.empty())
      into.swap(input_);
    else
      into.insert(into.end(), input_.begin(), input_.end());
    input_.clear();
    // Bytes queued before close() are handed over together with the end flag, so the caller must
    // use them even when this returns true.
    ended = ended_;
    blocked = std::exchange(blocked_, nullptr);
  }
  if (blocked) blocked();
  return ended;
}

void Wire::onInput(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Wire::close(boost::system::error_code& ec) {
  std::function<void()> blocked;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      ended_ = true;
      if (!wakePending_ && wake_) {
        wakePending_ = true;
        wake_();
      }
    }
    blocked = std::exchange(blocked_, nullptr);
  }
  // A write still waiting for room fails now (the retry sees the end).
  if (blocked) blocked();
  output_.close(ec);
}

}  // namespace ssh
